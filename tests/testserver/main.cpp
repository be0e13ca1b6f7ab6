// zvtestserver: the test server as a program, for trying the client by hand.
//
//   zvtestserver [--tls] [--cert FILE --key FILE] [--client-ca FILE]
//                [--require-client-cert] [--echo] [--reverse PORT]
//                [--make-certs]
//
// Listens on 127.0.0.1 at a free port (printed), or with --reverse connects
// out to a client listening on that port. --tls without --cert uses the
// generated test certificates (--make-certs prints their paths). Prints a
// line for every message received; --echo sends each one back. Ends on
// SIGINT or SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/testserver/Certificates.h"
#include "tests/testserver/TestServer.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int)
{
    stopRequested = 1;
}

} // namespace

int main(int argc, char** argv)
{
    zvts::ServerOptions options;
    bool echo = false;
    bool makeCerts = false;
    int reversePort = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--tls")
            options.tls = true;
        else if (arg == "--cert")
            options.tlsOptions.certFile = value();
        else if (arg == "--key")
            options.tlsOptions.keyFile = value();
        else if (arg == "--client-ca")
            options.tlsOptions.clientCaFile = value();
        else if (arg == "--require-client-cert")
            options.tlsOptions.requireClientCert = true;
        else if (arg == "--echo")
            echo = true;
        else if (arg == "--reverse")
            reversePort = std::atoi(value().c_str());
        else if (arg == "--make-certs")
            makeCerts = true;
        else
        {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return 2;
        }
    }

    if (makeCerts || (options.tls && options.tlsOptions.certFile.empty()))
    {
        const zvts::Certificates& certs = zvts::Certificates::get();
        if (options.tlsOptions.certFile.empty())
        {
            options.tlsOptions.certFile = certs.serverCert;
            options.tlsOptions.keyFile = certs.serverKey;
        }
        std::printf("CA file: %s\nclient certificate: %s\nencrypted client certificate: %s (password %s)\n",
                    certs.caCert.c_str(), certs.clientBundle.c_str(), certs.clientEncryptedBundle.c_str(),
                    certs.clientPassword.c_str());
    }
    options.listen = reversePort == 0;

    zvts::TestServer server(options);
    if (!server.tlsOk())
    {
        std::fprintf(stderr, "TLS set-up failed: %s\n", server.tlsError().c_str());
        return 1;
    }
    server.setDefaultHandler([echo](zvts::Session& session, const zvts::Message& message) {
        std::printf("session %llu: type %u, tag %u, address %u, %zu payload bytes%s\n",
                    static_cast<unsigned long long>(session.id()), message.type, message.tag, message.address,
                    message.payload.size(), message.compressed ? " (compressed)" : "");
        std::fflush(stdout);
        if (echo)
            session.send(message);
    });

    if (reversePort)
    {
        if (!server.connectOut(static_cast<uint16_t>(reversePort)))
        {
            std::fprintf(stderr, "could not connect to 127.0.0.1:%d\n", reversePort);
            return 1;
        }
        std::printf("connected to 127.0.0.1:%d\n", reversePort);
    }
    else
    {
        std::printf("listening on 127.0.0.1:%u%s\n", server.port(), options.tls ? " (TLS)" : "");
    }
    std::fflush(stdout);

    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    while (!stopRequested)
        usleep(100000);
    return 0;
}
