#include "tests/testserver/Certificates.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace zvts {

namespace {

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

std::string certDir;

void removeDir()
{
    if (!certDir.empty())
        std::system(("rm -rf '" + certDir + "'").c_str());
}

// Key, request and certificate signed by `caName` (a file base in dir).
void makeLeaf(const std::string& dir, const std::string& name, const std::string& cn, const std::string& caName,
              const std::string& extensions)
{
    const std::string base = dir + "/" + name;
    run("openssl ecparam -name prime256v1 -genkey -noout -out '" + base + ".key'");
    run("openssl req -new -key '" + base + ".key' -subj '/CN=" + cn + "' -out '" + base + ".csr'");
    writeFile(base + ".ext", extensions);
    run("openssl x509 -req -in '" + base + ".csr' -CA '" + dir + "/" + caName + ".pem' -CAkey '" + dir + "/" +
        caName + ".key' -CAcreateserial -days 30 -sha256 -extfile '" + base + ".ext' -out '" + base + ".pem'");
}

void makeCa(const std::string& dir, const std::string& name, const std::string& cn)
{
    const std::string base = dir + "/" + name;
    run("openssl ecparam -name prime256v1 -genkey -noout -out '" + base + ".key'");
    run("openssl req -x509 -new -key '" + base + ".key' -subj '/CN=" + cn + "' -days 30 -sha256"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out '" +
        base + ".pem'");
}

Certificates make()
{
    char pattern[] = "/tmp/zvts-certs-XXXXXX";
    if (!mkdtemp(pattern))
    {
        std::perror("mkdtemp");
        std::abort();
    }
    Certificates c;
    c.dir = pattern;
    certDir = c.dir;
    std::atexit(removeDir);

    makeCa(c.dir, "ca", "ZV Test CA");
    makeCa(c.dir, "other-ca", "ZV Other CA");
    const std::string serverExt =
        "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
        "subjectAltName=DNS:127.0.0.1,DNS:localhost\n";
    makeLeaf(c.dir, "server", "zv-test-server", "ca", serverExt);
    makeLeaf(c.dir, "other-server", "zv-other-server", "other-ca", serverExt);
    makeLeaf(c.dir, "wrong-name", "wrong.example", "ca",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
             "subjectAltName=DNS:wrong.example\n");
    c.clientSubjectCn = "zv-test-client";
    makeLeaf(c.dir, "client", c.clientSubjectCn, "ca",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n");

    c.clientPassword = "zv-key-secret";
    run("openssl ec -in '" + c.dir + "/client.key' -aes256 -passout pass:" + c.clientPassword + " -out '" + c.dir +
        "/client-encrypted.key'");
    writeFile(c.dir + "/client-bundle.pem", readFile(c.dir + "/client.pem") + readFile(c.dir + "/client.key"));
    writeFile(c.dir + "/client-encrypted-bundle.pem",
              readFile(c.dir + "/client.pem") + readFile(c.dir + "/client-encrypted.key"));
    writeFile(c.dir + "/bad-ca.pem", "this is not a certificate\n");

    c.caCert = c.dir + "/ca.pem";
    c.otherCaCert = c.dir + "/other-ca.pem";
    c.badCaFile = c.dir + "/bad-ca.pem";
    c.serverCert = c.dir + "/server.pem";
    c.serverKey = c.dir + "/server.key";
    c.wrongNameCert = c.dir + "/wrong-name.pem";
    c.wrongNameKey = c.dir + "/wrong-name.key";
    c.otherServerCert = c.dir + "/other-server.pem";
    c.otherServerKey = c.dir + "/other-server.key";
    c.clientBundle = c.dir + "/client-bundle.pem";
    c.clientEncryptedBundle = c.dir + "/client-encrypted-bundle.pem";
    return c;
}

} // namespace

const Certificates& Certificates::get()
{
    static std::once_flag once;
    static Certificates certificates;
    std::call_once(once, [] { certificates = make(); });
    return certificates;
}

std::string Certificates::freshEncryptedBundle() const
{
    static std::atomic<int> counter{0};
    const std::string path = dir + "/client-encrypted-" + std::to_string(++counter) + ".pem";
    writeFile(path, readFile(clientEncryptedBundle));
    return path;
}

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
