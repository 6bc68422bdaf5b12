// Small private files devhost reads a secret from (the MQTT credentials, an HTTP token), and
// where a service finds them: systemd's credentials (LoadCredential=NAME:PATH in the unit)
// are copied, readable by the service's user only, into $CREDENTIALS_DIRECTORY, so that the
// file itself can stay root's at rest.
//
// What names a secret file:
//   "credential:NAME"  NAME in $CREDENTIALS_DIRECTORY (an error when that is not set);
//   NAME               (no '/') in $CREDENTIALS_DIRECTORY while that is set, else as a path;
//   any other text     a path.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

class SecretFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A secret file never needs more.
constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;

// True when given names a systemd credential (as above), not a path.
bool IsCredentialName(const std::string& given);

// "credential:NAME" when the service was given a credential of that name (a file NAME in
// $CREDENTIALS_DIRECTORY), for a secret that no option names: the unit's LoadCredential= is
// then all it takes. Nothing otherwise.
std::optional<std::string> ServiceCredential(const std::string& name);

// The file given names: the credential's path in $CREDENTIALS_DIRECTORY or given itself.
// Throws SecretFileError when it names a credential and $CREDENTIALS_DIRECTORY is not set.
std::string SecretFilePath(const std::string& given, const std::string& what);

// The whole file. what names it in messages ("the MQTT credentials file"). Refused: a file
// that is not a regular one (a FIFO is never waited on), one open to group or others, one
// larger than kMaxSecretFileBytes. Every "cannot read" gives the reason and the user devhost
// runs as. Throws SecretFileError.
std::string ReadSecretFile(const std::string& given, const std::string& what);

// "user NAME (uid N)", for messages about files this process cannot read.
std::string ProcessUserText();
