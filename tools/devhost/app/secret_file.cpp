/*
 * Turns the name of a secret into a path and reads that file whole, after checks of its kind,
 * permissions and size. SecretFilePath resolves the name against $CREDENTIALS_DIRECTORY, looked up
 * in the environment at each call. ReadSecretFile opens the result and makes its checks on the
 * open descriptor, so they hold for the very file it then reads. ServiceCredential works the other
 * way: it tests for a credential and returns a name that SecretFilePath resolves.
 */
#include "app/secret_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kCredentialPrefix = "credential:";

std::string CredentialsDirectory()
{
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    return dir == nullptr ? std::string() : std::string(dir);
}

bool IsBareName(const std::string& s)
{
    // The name is joined to a directory: a '/' or ".." could lead out of it, and an empty name or
    // "." would mean the directory itself.
    return !s.empty() && s.find('/') == std::string::npos && s != "." && s != "..";
}

std::string OwnerText(uid_t uid)
{
    const passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? std::string(pw->pw_name) : "uid " + std::to_string(uid);
}

// Closes the descriptor on every way out.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool IsCredentialName(const std::string& given)
{
    if (given.rfind(kCredentialPrefix, 0) == 0) return true;
    return IsBareName(given) && !CredentialsDirectory().empty();
}

std::optional<std::string> ServiceCredential(const std::string& name)
{
    const std::string dir = CredentialsDirectory();
    struct stat st {};
    if (dir.empty() || !IsBareName(name) || ::stat((dir + "/" + name).c_str(), &st) != 0)
        return std::nullopt;
    // With /run/c as the directory, "token" becomes "credential:token", which SecretFilePath turns
    // into /run/c/token. The prefix rules out a reading as a plain path.
    return kCredentialPrefix + name;
}

std::string SecretFilePath(const std::string& given, const std::string& what)
{
    const std::string dir = CredentialsDirectory();
    if (given.rfind(kCredentialPrefix, 0) == 0) {
        const std::string name = given.substr(std::strlen(kCredentialPrefix));
        if (!IsBareName(name))
            throw SecretFileError("cannot read " + what + " " + given +
                                  ": a credential is named by a bare name, without '/'");
        if (dir.empty())
            throw SecretFileError("cannot read " + what + " " + given +
                                  ": $CREDENTIALS_DIRECTORY is not set (the service's unit "
                                  "gives it with LoadCredential=" + name + ":PATH)");
        return dir + "/" + name;
    }
    // Whether the file exists there is not looked at, so a missing credential does not fall back
    // to the working directory.
    if (IsBareName(given) && !dir.empty()) return dir + "/" + given;
    return given;
}

std::string ProcessUserText()
{
    const uid_t uid = ::geteuid();
    const passwd* pw = ::getpwuid(uid);
    return "user " + (pw != nullptr ? std::string(pw->pw_name) : std::string("?")) + " (uid " +
           std::to_string(uid) + ")";
}

std::string ReadSecretFile(const std::string& given, const std::string& what)
{
    const std::string path = SecretFilePath(given, what);
    const std::string named = path == given ? given : given + " (" + path + ")";
    auto cannot = [&](const std::string& reason) {
        return SecretFileError("cannot read " + what + " " + named + ": " + reason +
                               "; devhost runs as " + ProcessUserText());
    };
    // Without blocking: a FIFO would wait for a writer that may never come.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        // Saved first, because the stat below may overwrite errno.
        const int error = errno;
        std::string reason = std::strerror(error);
        struct stat st {};
        // stat needs only search permission on the directories, so it can often name the owner of
        // a file that may not be opened.
        if (error == EACCES && ::stat(path.c_str(), &st) == 0)
            reason += " (the file is " + OwnerText(st.st_uid) +
                      "'s; a service reads it through LoadCredential= and credential:NAME)";
        throw cannot(reason);
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) throw cannot(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw cannot("not a regular file");
    // One group or other bit is enough to refuse: 0640 leaves 040, while 0600 and 0400 leave 0.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw SecretFileError(what + " " + named +
                              " is open to group or others; make it private (chmod 600)");
    if (st.st_size > static_cast<off_t>(kMaxSecretFileBytes))
        throw cannot("larger than " + std::to_string(kMaxSecretFileBytes) + " bytes");
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw cannot(std::strerror(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Counted again while reading, since the file may grow after fstat: 65536 bytes pass,
        // 65537 do not.
        if (text.size() > kMaxSecretFileBytes)
            throw cannot("larger than " + std::to_string(kMaxSecretFileBytes) + " bytes");
    }
    return text;
}
