/*
 * Encrypts and decrypts small secrets with libsodium secretbox under a per-user key kept in a
 * file. Every public call takes gMutex, so a change of key-file path and the creation of the key
 * never interleave within this process. protectData and unprotectData load the key afresh on each
 * call through loadKey, which reads the file or creates it first, and wipe the key from the stack
 * afterwards. A blob is the nonce followed by the MAC and ciphertext, so unprotectData splits it
 * at crypto_secretbox_NONCEBYTES.
 */
#include "platform/Protect.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/Folders.h"

namespace platform {

namespace {

// Guards gKeyFile and serialises key creation among this process's threads; loadKey and
// defaultKeyFile only run with it held.
std::mutex gMutex;
std::string gKeyFile;  // empty: the default place

std::string defaultKeyFile() {
    auto data = specialFolderPath(csidl::LOCAL_APPDATA);
    return data ? *data + "/lumora/protect.key" : std::string();
}

// Creates every directory prefix that ends before a '/', with mode 0700, ignoring errors such as
// "already exists". For "/a/b/key" it makes "/a" then "/a/b". The search starts at 1 so a leading
// '/' never yields an empty name.
void makeParents(const std::string& path) {
    for (std::size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos)
        ::mkdir(path.substr(0, pos).c_str(), 0700);
}

bool readKey(const std::string& path, unsigned char* key) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    // A key file others can read protects nothing; refuse it rather than use it.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() &&
              (st.st_mode & 077) == 0 &&
              ::read(fd, key, crypto_secretbox_KEYBYTES) ==
                  static_cast<ssize_t>(crypto_secretbox_KEYBYTES);
    ::close(fd);
    // A short file fails; bytes beyond crypto_secretbox_KEYBYTES are ignored.
    return ok;
}

// Loads the key, creating it on first use. The new key is written to a private
// temporary file and linked into place, so two processes starting together end
// up with the same key and nobody ever reads a half-written one.
bool loadKey(unsigned char* key) {
    // sodium_init may run on every load; only a negative result is a failure.
    if (sodium_init() < 0) return false;
    std::string path = gKeyFile.empty() ? defaultKeyFile() : gKeyFile;
    if (path.empty()) return false;
    if (readKey(path, key)) return true;
    makeParents(path);
    // mkstemp replaces the six X's in place, which is why it is given the string's writable
    // buffer.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    unsigned char fresh[crypto_secretbox_KEYBYTES];
    randombytes_buf(fresh, sizeof fresh);
    bool written = ::write(fd, fresh, sizeof fresh) == static_cast<ssize_t>(sizeof fresh) &&
                   ::fsync(fd) == 0;
    ::close(fd);
    sodium_memzero(fresh, sizeof fresh);
    if (written) ::link(tmp.c_str(), path.c_str());  // loses quietly to a concurrent creator
    ::unlink(tmp.c_str());
    // Read back rather than using the fresh bytes, so every process ends up with whatever key won
    // the link, and that file passes the same ownership and mode checks.
    return readKey(path, key);
}

}  // namespace

void setProtectKeyFile(const std::string& path) {
    std::lock_guard lk(gMutex);
    gKeyFile = path;
}

std::string protectKeyFile() {
    std::lock_guard lk(gMutex);
    return gKeyFile.empty() ? defaultKeyFile() : gKeyFile;
}

std::optional<std::string> protectData(const std::string& plain) {
    std::lock_guard lk(gMutex);
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!loadKey(key)) return std::nullopt;
    // Size is nonce + MAC + plaintext: with secretbox's 24-byte nonce and 16-byte MAC, 10 plain
    // bytes give 50, and empty input gives 40.
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          key);
    sodium_memzero(key, sizeof key);
    return out;
}

std::optional<std::string> unprotectData(const std::string& blob) {
    // Checked before locking; this also keeps cipherLen - MACBYTES below from wrapping. A 40-byte
    // blob decrypts to an empty string.
    if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    std::lock_guard lk(gMutex);
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!loadKey(key)) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
    const std::size_t cipherLen = blob.size() - crypto_secretbox_NONCEBYTES;
    std::string plain(cipherLen - crypto_secretbox_MACBYTES, '\0');
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                        nonce + crypto_secretbox_NONCEBYTES, cipherLen, nonce, key);
    sodium_memzero(key, sizeof key);
    // A nonzero result means the MAC did not verify under this key.
    if (rc != 0) return std::nullopt;
    return plain;
}

}  // namespace platform
