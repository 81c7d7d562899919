// The windows for a user without a Documents folder (no home): the log helper leaves the
// streams where they were, the information view shows no image, and neither writes at the
// root of the file system. The folder is found once per process, so each case runs in a
// child whose root is a folder of the test, and makes there whatever looks the folder up
// (the worker object of the fake client does): no test here may look it up in the test
// process itself.
#include "GuiTestKit.h"

#include "ChildProcess.h"
#include "InfoViewController.h"
#include "peltoDelegate.h"

#include <QBuffer>
#include <QDir>
#include <QLabel>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

class NoLogout : public peltoDelegate {
public:
    void logout() override {}
    void cancel_login() override {}
};

class NoDocumentsFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!CanEnterRootWithoutHome())
            GTEST_SKIP() << "making a root without a user database needs root";
        // The fonts are loaded here, while their configuration can be read: in the child's
        // root there is none, and its complaint would hide what the windows printed.
        QLabel text(QStringLiteral("群组"));
        text.grab();
    }

    // Runs body in a child without a home whose root is `root` and whose standard error
    // goes to errors(); returns what body returned ("" for success) or what failed first.
    std::string withoutHome(const std::function<std::string()>& body)
    {
        return RunInChild([&]() -> std::string {
            int err = open(m_errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err < 0 || dup2(err, STDERR_FILENO) < 0)
                return "cannot send standard error to " + m_errors;
            close(err);
            std::string failed = EnterRootWithoutHome(root.path());
            return failed.empty() ? body() : failed;
        });
    }

    // What the child wrote on standard error.
    std::string errors() const
    {
        std::ifstream in(m_errors);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The names in the child's root, "" when it holds nothing.
    std::string atTheRoot() const
    {
        std::string names;
        for (const auto& e : std::filesystem::directory_iterator(root.path()))
            names += e.path().filename().string() + " ";
        return names;
    }

    TempDir dir, root;
    UserDefaults defaults{QString::fromStdString(dir.path() + "/pelto-gui.conf")};

private:
    std::string m_errors = dir.path() + "/stderr.txt";
};

TEST_F(NoDocumentsFolder, LogHelperLeavesBothStreamsWhereTheyWere)
{
    std::string result = withoutHome([&]() -> std::string {
        FakeClient client;
        CMemoryCredentialStore store;
        AppDelegate delegate(client, store, defaults);
        delegate.redirectLogToDucumentFile();
        fputs("after the helper\n", stderr);
        delegate.applicationWillTerminate();
        // No log file was opened, so the end closes nothing.
        return fcntl(STDOUT_FILENO, F_GETFD) == -1 ? "standard output closed" : "";
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(errors(), "after the helper\napplicationWillTerminate\n");
    EXPECT_EQ(atTheRoot(), "");
}

TEST_F(NoDocumentsFolder, InformationViewShowsNoImageAndWritesNone)
{
    defaults.setValue(UserDefaults::GROUP, QStringLiteral("g1"));
    defaults.setValue(UserDefaults::USER, QStringLiteral("u1"));
    defaults.setValue(UserDefaults::WEB_HOST, QStringLiteral("qr.test"));
    NoLogout pelto;
    // The child's root has no way out, so its picture goes through a file opened here.
    QDir().mkpath(QStringLiteral(GUI_SHOTS_DIR));
    const std::string shotPath = GUI_SHOTS_DIR "/information-window-no-documents.png";
    int shot = open(shotPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(shot, 0) << shotPath;
    std::string result = withoutHome([&]() -> std::string {
        InfoViewController view(&pelto, defaults, QStringLiteral("digest"), nullptr);
        view.resize(380, 496);  // as the program's window holds it
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        view.grab().save(&buffer, "PNG");
        if (write(shot, png.constData(), static_cast<size_t>(png.size())) != png.size())
            return "picture not written";
        if (!view.findChild<QLabel*>("img")->pixmap().isNull())
            return "an image is shown";
        return view.findChild<QLabel*>("group")->text() == QStringLiteral("g1") ? "" : "no group shown";
    });
    close(shot);
    EXPECT_EQ(result, "");
    // Not even an attempt: there is no file to write.
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(atTheRoot(), "");
}

}  // namespace
