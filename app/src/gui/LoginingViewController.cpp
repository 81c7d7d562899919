// The overlay with the program's own "logining_loading" animation.
#include "LoginingViewController.h"

#include "WidgetStyle.h"
#include "peltoDelegate.h"

#include <QEvent>
#include <QLabel>
#include <QMovie>
#include <QPushButton>
#include <QVBoxLayout>

// The resources live in a static library: nothing would pull them into the program unless
// they are registered by name.
static void registerResources()
{
    // Q_INIT_RESOURCE is a macro that must be used outside any namespace, so it sits in this free
    // function.
    Q_INIT_RESOURCE(gui);
}

LoginingViewController::LoginingViewController(peltoDelegate* delegate, QWidget* parent)
    : QWidget(parent), m_delegate(delegate)
{
    // Must come before the QMovie below. Without the registration, the ":/gui/" path finds no file
    // and the animation stays blank.
    registerResources();
    setObjectName(QStringLiteral("LoginingViewController"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral(
        "LoginingViewController { background-color: #1b3550; }"
        "QPushButton { background: transparent; border: 1px solid #708eb3;"
        " border-radius: 4px; padding: 6px 24px; }"));

    m_indicator = new QLabel(this);
    m_indicator->setObjectName(QStringLiteral("indicator"));
    m_indicator->setAlignment(Qt::AlignCenter);
    m_indicator->setAttribute(Qt::WA_TranslucentBackground);   // draws no background
    m_movie = new QMovie(QStringLiteral(":/gui/logining_loading.gif"), QByteArray(), this);
    m_indicator->setMovie(m_movie);
    m_movie->start();
    // The filter only logs clicks on the animation. Returning the base result lets every event
    // continue as usual.
    m_indicator->installEventFilter(this);

    m_btnCancel = new QPushButton(this);
    m_btnCancel->setObjectName(QStringLiteral("btn_cannel_login"));
    setButtonTitleFor(m_btnCancel, QStringLiteral("取消"), secondaryButtonColor());
    connect(m_btnCancel, &QPushButton::clicked, this,
            &LoginingViewController::btn_cannel_login_pressed);

    auto* box = new QVBoxLayout(this);
    box->addStretch(2);
    box->addWidget(m_indicator, 0, Qt::AlignCenter);
    box->addSpacing(32);
    box->addWidget(m_btnCancel, 0, Qt::AlignCenter);
    box->addStretch(3);
}

// cancel_login stops the timers and releases the client first. deleteLater, not delete, because
// this runs inside a signal of this widget's own button.
void LoginingViewController::btn_cannel_login_pressed()
{
    m_delegate->cancel_login();
    hide();
    deleteLater();
}

bool LoginingViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_indicator && event->type() == QEvent::MouseButtonPress)
        guiLog("click_on_img");
    return QWidget::eventFilter(watched, event);
}
