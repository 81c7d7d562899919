// What the overlay and the information view ask of the login window that shows them.
#ifndef PELTODELEGATE_H
#define PELTODELEGATE_H

class peltoDelegate {
public:
    virtual ~peltoDelegate() = default;
    // The information view's logout button was pressed (the view then removes itself).
    virtual void logout() = 0;
    // The overlay's cancel button was pressed (the overlay then removes itself).
    virtual void cancel_login() = 0;
};

#endif
