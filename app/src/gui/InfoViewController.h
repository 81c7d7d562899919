// The information view shown after a successful login: group, user name, virtual address,
// the QR code that lets a phone take over the login, and the logout button. The QR image
// file lives only as long as the view that shows it.
#ifndef INFOVIEWCONTROLLER_H
#define INFOVIEWCONTROLLER_H

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class UserDefaults;
class peltoDelegate;

class InfoViewController : public QWidget {
    Q_OBJECT
public:
    // delegate (not owned) outlives the view; digest is the password digest of this login
    // (0x01 and 32 hexadecimal digits), handed over in memory.
    InfoViewController(peltoDelegate* delegate, const UserDefaults& defaults,
                       const QString& digest, QWidget* parent);
    // Removes the QR image at the path this view wrote. Only one view exists at a time:
    // the login window deletes the old one before it makes a new one.
    ~InfoViewController() override;

    // Writes the QR image of this login to path. 0 when the image was written.
    int generate_qrcode(const QString& path);

private slots:
    void btn_logout_pressed();

private:
    void viewDidLoad();

    peltoDelegate* m_delegate;
    const UserDefaults& m_defaults;
    QString m_digest;
    QString m_imagePath;   // where this view wrote the QR image, empty when nowhere
    QLabel* m_img;
    QLabel* m_group;
    QLabel* m_user;
    QLabel* m_ip;
    QPushButton* m_btnLogout;
};

#endif
