// The information view and the QR image of the login.
#include "InfoViewController.h"

#include "DocumentsFolder.h"
#include "QRPayload.h"
#include "UserDefaults.h"
#include "WidgetStyle.h"
#include "peltoDelegate.h"

#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

InfoViewController::InfoViewController(peltoDelegate* delegate, const UserDefaults& defaults,
                                       const QString& digest, QWidget* parent)
    : QWidget(parent), m_delegate(delegate), m_defaults(defaults), m_digest(digest)
{
    setObjectName(QStringLiteral("InfoViewController"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral(
        "InfoViewController { background-color: #1f3b5a; }"
        "QLabel { color: white; font-size: 14px; }"
        "QLabel#img { background-color: white; }"
        "QPushButton { background: transparent; border: 1px solid #708eb3;"
        " border-radius: 4px; padding: 6px 24px; }"));

    auto makeValue = [this](const char* name) {
        auto* l = new QLabel(this);
        l->setObjectName(QLatin1String(name));
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return l;
    };
    m_group = makeValue("group");
    m_user = makeValue("user");
    m_ip = makeValue("ip");
    m_img = new QLabel(this);
    m_img->setObjectName(QStringLiteral("img"));
    m_img->setAlignment(Qt::AlignCenter);
    m_btnLogout = new QPushButton(this);
    m_btnLogout->setObjectName(QStringLiteral("btn_logout"));
    m_btnLogout->setText(QStringLiteral("注销"));
    connect(m_btnLogout, &QPushButton::clicked, this, &InfoViewController::btn_logout_pressed);

    auto* fields = new QFormLayout;
    fields->addRow(QStringLiteral("群组:"), m_group);
    fields->addRow(QStringLiteral("用户:"), m_user);
    fields->addRow(QStringLiteral("虚拟IP:"), m_ip);
    auto* hint = new QLabel(QStringLiteral("用手机扫描二维码登录"), this);
    hint->setAlignment(Qt::AlignCenter);

    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(32, 32, 32, 24);
    box->addLayout(fields);
    box->addSpacing(16);
    box->addWidget(m_img, 0, Qt::AlignCenter);
    box->addWidget(hint);
    box->addStretch(1);
    box->addWidget(m_btnLogout, 0, Qt::AlignCenter);

    viewDidLoad();
}

InfoViewController::~InfoViewController()
{
    // The image holds the login (the digest is as good as the password), so it does not
    // outlive the view: logout, every ending and the window closing all delete the view.
    if (!m_imagePath.isEmpty())
        remove_qr_image(QFile::encodeName(m_imagePath).constData());
}

void InfoViewController::viewDidLoad()
{
    m_group->setText(m_defaults.text(UserDefaults::GROUP));
    m_user->setText(m_defaults.text(UserDefaults::USER));
    m_ip->setText(m_defaults.text(UserDefaults::IP));
    // Only an image written for this login is shown: the file of an earlier one may still
    // be there. Without a Documents folder there is nowhere to write one, and no image.
    QString path = QString::fromStdString(DocumentsPath("qrimg.png"));
    QPixmap image;
    if (!path.isEmpty()) {
        m_imagePath = path;
        if (generate_qrcode(path) == 0 && image.load(path))
            m_img->setPixmap(image);
    }
    setButtonTitleFor(m_btnLogout, m_btnLogout->text(), secondaryButtonColor());
}

int InfoViewController::generate_qrcode(const QString& path)
{
    QByteArray group = m_defaults.text(UserDefaults::GROUP).toUtf8();
    QByteArray user = m_defaults.text(UserDefaults::USER).toUtf8();
    QByteArray key = m_defaults.text(UserDefaults::QR_DES_KEY).toUtf8();
    QByteArray host = m_defaults.text(UserDefaults::WEB_HOST).toUtf8();
    return ::generate_qrcode(group.constData(), user.constData(), m_digest.toLatin1().constData(),
                             key.constData(), host.constData(), path.toUtf8().constData());
}

void InfoViewController::btn_logout_pressed()
{
    guiLog("btn_logout_pressed logout");
    m_delegate->logout();
    hide();
    deleteLater();
}
