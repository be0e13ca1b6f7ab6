/*
 * Makes a set of CA, server and client certificates by running openssl through the shell, and
 * hands out their paths. makeIn() creates both CAs first, because each leaf is signed with a CA
 * key file from the same directory, and then puts the client bundles together from the leaf's
 * files. get() makes one set per process and removes it at exit, while keptIn() reuses a directory
 * whose files still pass usable(). A command that fails while a set is being made aborts the
 * process.
 */
#include "tests/testserver/Certificates.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace zvts {

namespace {

// The command's own output is dropped, so the line printed here is the trace a failure leaves. The
// text goes through the shell, which is why callers put paths in single quotes.
void run(const std::string& command)
{
    const std::string full = command + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0)
    {
        std::fprintf(stderr, "test certificates: command failed: %s\n", command.c_str());
        std::abort();
    }
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Set by make() alone. A kept directory is not stored here, so removeDir() leaves it in place at
// exit.
std::string certDir;

void removeDir()
{
    if (!certDir.empty())
        std::system(("rm -rf '" + certDir + "'").c_str());
}

// Days a certificate of a test program's set is valid, and of a kept set.
constexpr int kTestDays = 30;
constexpr int kKeptDays = 3650;

// Key, request and certificate signed by `caName` (a file base in dir).
void makeLeaf(const std::string& dir, const std::string& name, const std::string& cn, const std::string& caName,
              const std::string& extensions, int days = kTestDays)
{
    const std::string base = dir + "/" + name;
    run("openssl ecparam -name prime256v1 -genkey -noout -out '" + base + ".key'");
    run("openssl req -new -key '" + base + ".key' -subj '/CN=" + cn + "' -out '" + base + ".csr'");
    writeFile(base + ".ext", extensions);
    // The extensions come from the .ext file, not from the request. -CAcreateserial makes the CA's
    // serial file for the first leaf, and later leaves count on from it.
    run("openssl x509 -req -in '" + base + ".csr' -CA '" + dir + "/" + caName + ".pem' -CAkey '" + dir + "/" + caName +
        ".key' -CAcreateserial -days " + std::to_string(days) + " -sha256 -extfile '" + base + ".ext' -out '" + base +
        ".pem'");
}

void makeCa(const std::string& dir, const std::string& name, const std::string& cn, int days)
{
    const std::string base = dir + "/" + name;
    run("openssl ecparam -name prime256v1 -genkey -noout -out '" + base + ".key'");
    run("openssl req -x509 -new -key '" + base + ".key' -subj '/CN=" + cn + "' -days " + std::to_string(days) +
        " -sha256 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out '" +
        base + ".pem'");
}

// The paths of a set in `dir`.
Certificates pathsIn(const std::string& dir)
{
    // Only builds strings and touches no file, so keptIn() can name a set before it knows whether
    // one exists. The names have to match the bases makeIn() uses: "wrong-name" gives
    // wrong-name.pem and wrong-name.key.
    Certificates c;
    c.dir = dir;
    c.clientSubjectCn = "zv-test-client";
    c.clientPassword = "zv-key-secret";
    c.caCert = dir + "/ca.pem";
    c.otherCaCert = dir + "/other-ca.pem";
    c.badCaFile = dir + "/bad-ca.pem";
    c.serverCert = dir + "/server.pem";
    c.serverKey = dir + "/server.key";
    c.wrongNameCert = dir + "/wrong-name.pem";
    c.wrongNameKey = dir + "/wrong-name.key";
    c.otherServerCert = dir + "/other-server.pem";
    c.otherServerKey = dir + "/other-server.key";
    c.clientBundle = dir + "/client-bundle.pem";
    c.clientEncryptedBundle = dir + "/client-encrypted-bundle.pem";
    return c;
}

// Makes the whole set in `dir`, each certificate valid for `days`.
Certificates makeIn(const std::string& dir, int days)
{
    Certificates c = pathsIn(dir);
    makeCa(c.dir, "ca", "ZV Test CA", days);
    makeCa(c.dir, "other-ca", "ZV Other CA", days);
    // Shared by both servers that carry the right host names. A client that trusts only the first
    // CA therefore refuses other-server for its issuer, not for its name.
    const std::string serverExt =
        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
        "subjectAltName=DNS:127.0.0.1,DNS:localhost\n";
    makeLeaf(c.dir, "server", "zv-test-server", "ca", serverExt, days);
    makeLeaf(c.dir, "other-server", "zv-other-server", "other-ca", serverExt, days);
    makeLeaf(c.dir, "wrong-name", "wrong.example", "ca",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
             "subjectAltName=DNS:wrong.example\n",
             days);
    makeLeaf(c.dir, "client", c.clientSubjectCn, "ca",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n", days);

    // Written to a file of its own, because the plain bundle below still needs the unencrypted
    // client.key.
    run("openssl ec -in '" + c.dir + "/client.key' -aes256 -passout pass:" + c.clientPassword + " -out '" + c.dir +
        "/client-encrypted.key'");
    writeFile(c.dir + "/client-bundle.pem", readFile(c.dir + "/client.pem") + readFile(c.dir + "/client.key"));
    writeFile(c.dir + "/client-encrypted-bundle.pem",
              readFile(c.dir + "/client.pem") + readFile(c.dir + "/client-encrypted.key"));
    // The file can be opened but holds no PEM block, so loading it fails at parsing.
    writeFile(c.dir + "/bad-ca.pem", "this is not a certificate\n");
    return c;
}

Certificates make()
{
    // mkdtemp() writes the real name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/zvts-certs-XXXXXX";
    if (!mkdtemp(pattern))
    {
        std::perror("mkdtemp");
        std::abort();
    }
    certDir = pattern;
    std::atexit(removeDir);
    return makeIn(pattern, kTestDays);
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// Every file of the set is there and its certificates stay valid for a day.
bool usable(const Certificates& c)
{
    for (const std::string* file :
         {&c.caCert, &c.otherCaCert, &c.badCaFile, &c.serverCert, &c.serverKey, &c.wrongNameCert, &c.wrongNameKey,
          &c.otherServerCert, &c.otherServerKey, &c.clientBundle, &c.clientEncryptedBundle})
        if (!fileExists(*file))
            return false;
    // openssl exits with an error when a certificate ends within 86400 seconds or cannot be read,
    // so a damaged file also leads to a new set. std::system() is called directly because a
    // failure here is an answer, while run() would abort.
    for (const std::string* cert : {&c.caCert, &c.otherCaCert, &c.serverCert, &c.wrongNameCert, &c.otherServerCert})
        if (std::system(("openssl x509 -checkend 86400 -noout -in '" + *cert + "' >/dev/null 2>&1").c_str()) != 0)
            return false;
    return true;
}

} // namespace

const Certificates& Certificates::get()
{
    // Threads that call get() during the first run wait in call_once until the set is complete.
    static std::once_flag once;
    static Certificates certificates;
    std::call_once(once, [] { certificates = make(); });
    return certificates;
}

Certificates Certificates::keptIn(const std::string& dir)
{
    // An existing directory is no error and keeps its mode; 0700 applies to the last directory of
    // the path when it is created.
    run("mkdir -p -m 0700 '" + dir + "'");
    const Certificates existing = pathsIn(dir);
    if (usable(existing))
        return existing;
    return makeIn(dir, kKeptDays);
}

std::string Certificates::defaultKeptDir()
{
    const char* cache = std::getenv("XDG_CACHE_HOME");
    std::string base;
    // A relative XDG_CACHE_HOME is ignored. The fallbacks are HOME, the home directory in the user
    // database, and then /tmp.
    if (cache && *cache == '/')
        base = cache;
    else
    {
        const char* home = std::getenv("HOME");
        const struct passwd* user = home && *home ? nullptr : getpwuid(getuid());
        base = std::string(home && *home ? home : user ? user->pw_dir : "/tmp") + "/.cache";
    }
    return base + "/zvtestserver/certs";
}

std::string Certificates::freshEncryptedBundle() const
{
    // Atomic, so parallel callers get different numbers and never write the same file; the first
    // copy is client-encrypted-1.pem.
    static std::atomic<int> counter{0};
    const std::string path = dir + "/client-encrypted-" + std::to_string(++counter) + ".pem";
    writeFile(path, readFile(clientEncryptedBundle));
    return path;
}

// Signs with the ca.key in this set's directory, for the default number of days. The files are
// numbered instead of named after `name`, so two calls with the same name give two separate
// certificates.
void Certificates::makeServerCertificate(const std::string& name, std::string* cert, std::string* key) const
{
    static std::atomic<int> counter{0};
    const std::string base = "named-server-" + std::to_string(++counter);
    makeLeaf(dir, base, name, "ca",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
             "subjectAltName=DNS:" + name + "\n");
    *cert = dir + "/" + base + ".pem";
    *key = dir + "/" + base + ".key";
}

} // namespace zvts
