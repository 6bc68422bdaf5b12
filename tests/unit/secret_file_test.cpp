// The reader of small private files (MQTT credentials, tokens): where a name leads (a path, a
// systemd credential), what is refused, and that every "cannot read" says why and as whom.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "app/secret_file.h"

namespace {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/secret-file-test-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void Write(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// $CREDENTIALS_DIRECTORY set for one scope, as systemd sets it for a service.
class CredentialsDirectory {
public:
    explicit CredentialsDirectory(const std::string& dir)
    {
        ::setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1);
    }
    ~CredentialsDirectory() { ::unsetenv("CREDENTIALS_DIRECTORY"); }
};

std::string Refusal(const std::string& given)
{
    try {
        (void)ReadSecretFile(given, "the test file");
    } catch (const SecretFileError& e) {
        return e.what();
    }
    return "(read)";
}

TEST(SecretFile, WhatIsRefusedAndWhy)
{
    ::unsetenv("CREDENTIALS_DIRECTORY");
    TempDir dir;
    Write(dir / "private", "user\npass\n", 0600);
    Write(dir / "group", "user\npass\n", 0640);
    Write(dir / "others", "user\npass\n", 0604);
    Write(dir / "large", std::string(kMaxSecretFileBytes + 1, 'x'), 0600);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ::mkdir((dir / "folder").c_str(), 0700);
    const std::string as_whom = "; devhost runs as " + ProcessUserText();

    EXPECT_EQ(ReadSecretFile(dir / "private", "the test file"), "user\npass\n");
    const struct {
        std::string name;
        std::string message;
    } cases[] = {
        {"group", "the test file " + dir / "group" +
                      " is open to group or others; make it private (chmod 600)"},
        {"others", "is open to group or others"},
        // A FIFO nobody writes to is refused at once, not waited on.
        {"fifo", "cannot read the test file " + dir / "fifo" + ": not a regular file" + as_whom},
        {"folder", ": not a regular file" + as_whom},
        {"missing",
         "cannot read the test file " + dir / "missing" + ": No such file or directory" + as_whom},
        {"large", ": larger than 65536 bytes" + as_whom},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string what = Refusal(dir / c.name);
        EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
}

TEST(SecretFile, CredentialsAreReadFromTheServicesDirectory)
{
    TempDir dir, elsewhere;
    Write(dir / "mqtt-auth", "from credentials\n", 0400);
    Write(elsewhere / "mqtt-auth", "from the working directory\n", 0600);
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    const std::string cwd = here;
    ASSERT_EQ(::chdir(elsewhere.path().c_str()), 0);

    {
        ::unsetenv("CREDENTIALS_DIRECTORY");
        // Without the service's directory a bare name is a path, and the credential form says
        // what is missing.
        EXPECT_FALSE(IsCredentialName("mqtt-auth"));
        EXPECT_EQ(ReadSecretFile("mqtt-auth", "the test file"), "from the working directory\n");
        EXPECT_TRUE(IsCredentialName("credential:mqtt-auth"));
        EXPECT_NE(Refusal("credential:mqtt-auth")
                      .find("cannot read the test file credential:mqtt-auth: "
                            "$CREDENTIALS_DIRECTORY is not set (the service's unit gives it "
                            "with LoadCredential=mqtt-auth:PATH)"),
                  std::string::npos);
    }
    {
        const CredentialsDirectory set(dir.path());
        EXPECT_TRUE(IsCredentialName("mqtt-auth"));
        EXPECT_EQ(ReadSecretFile("mqtt-auth", "the test file"), "from credentials\n");
        EXPECT_EQ(ReadSecretFile("credential:mqtt-auth", "the test file"), "from credentials\n");
        // A path stays a path.
        EXPECT_FALSE(IsCredentialName("./mqtt-auth"));
        EXPECT_EQ(ReadSecretFile("./mqtt-auth", "the test file"), "from the working directory\n");
        // A credential that is not there names both the name and where it was looked for.
        EXPECT_NE(Refusal("credential:other").find("cannot read the test file credential:other (" +
                                                   dir / "other" + "): No such file or directory"),
                  std::string::npos);
        EXPECT_NE(Refusal("credential:../x").find("a credential is named by a bare name"),
                  std::string::npos);
    }
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

// A secret no option names is the service's credential of its name, when it has one.
TEST(SecretFile, TheServicesCredentialByItsName)
{
    TempDir dir;
    Write(dir / "mqtt-auth", "u\np\n", 0400);
    ::unsetenv("CREDENTIALS_DIRECTORY");
    EXPECT_FALSE(ServiceCredential("mqtt-auth"));
    const CredentialsDirectory set(dir.path());
    EXPECT_EQ(ServiceCredential("mqtt-auth"), std::optional<std::string>("credential:mqtt-auth"));
    EXPECT_FALSE(ServiceCredential("http-token"));
    EXPECT_FALSE(ServiceCredential("../mqtt-auth"));
}

// A root-only file read by another user: the reason, the user devhost runs as and the owner.
TEST(SecretFile, APermissionRefusalNamesTheUsers)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file another user cannot read";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    Write(dir / "auth", "user\npass\n", 0600);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(out[0]);
        std::string what;
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            what = "setuid failed";
        else
            what = Refusal(dir / "auth");
        (void)!::write(out[1], what.data(), what.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string what;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        what.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_NE(what.find("cannot read the test file " + dir / "auth" + ": Permission denied"),
              std::string::npos)
        << what;
    EXPECT_NE(what.find("the file is root's"), std::string::npos) << what;
    EXPECT_NE(what.find("devhost runs as user nobody (uid " + std::to_string(nobody->pw_uid) +
                        ")"),
              std::string::npos)
        << what;
}

}  // namespace
