// The logging-in overlay: the animation and a cancel button, laid over the login form
// while a login runs.
#ifndef LOGININGVIEWCONTROLLER_H
#define LOGININGVIEWCONTROLLER_H

#include <QWidget>

class QLabel;
class QMovie;
class QPushButton;
class peltoDelegate;

class LoginingViewController : public QWidget {
    Q_OBJECT
public:
    // delegate (not owned) outlives the overlay.
    LoginingViewController(peltoDelegate* delegate, QWidget* parent);

private slots:
    void btn_cannel_login_pressed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    peltoDelegate* m_delegate;
    QLabel* m_indicator;
    QMovie* m_movie;
    QPushButton* m_btnCancel;
};

#endif
