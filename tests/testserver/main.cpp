// zvtestserver: the test server as a program, for trying the client by hand
// and for the real-kernel VM stage.
//
//   zvtestserver [--port PORT] [--tls] [--cert FILE --key FILE] [--client-ca FILE]
//                [--require-client-cert] [--echo] [--reverse PORT] [--make-certs]
//                [--cert-dir DIR] [--mass-storage] [--loopback] [--super-loopback]
//                [--image-dump FILE] [--unasked-grant A:B] [--rendezvous]
//                [--rendezvous-port PORT] [--help]
//
// Listens on 127.0.0.1 (at PORT, else at a free port; printed), or with
// --reverse connects out to a client listening on that port, or with
// --rendezvous is reached through the rendezvous road only: it runs a
// rendezvous server on 127.0.0.1 (UDP) and registers with it; a client that
// asks for its rendezvous address (printed) gets a reliable-UDP link to it.
// It prints the settings a client needs to reach it ("client settings:").
// --tls without --cert uses the test certificates kept in the --cert-dir
// directory (made there once and reused, so a client keeps trusting the CA
// file across restarts); --make-certs prints their paths and ends. Every
// line is written out at once.
//
// Without a device option it prints a line for every message received;
// --echo sends each one back. With --mass-storage and/or --loopback it is a
// device hub sharing an emulated mass-storage device and/or the loopback
// test device. Signals: SIGUSR1 drops every client connection (the listener
// stays), SIGUSR2 writes the mass-storage image to the --image-dump file
// (under a temporary name, then renamed), SIGINT and SIGTERM end it.
// --unasked-grant plays a hostile hub: after granting a use of device A it
// also grants device B, which nobody asked for, and prints what became of
// that ("unasked grant: ..." lines).

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "tests/testserver/Certificates.h"
#include "tests/testserver/DeviceHub.h"
#include "tests/testserver/LoopbackModel.h"
#include "tests/testserver/MassStorageModel.h"
#include "tests/testserver/RendezvousRole.h"
#include "tests/testserver/TestServer.h"

namespace {

const char kUsage[] =
    "usage: zvtestserver [options]\n"
    "  --port PORT            listen on 127.0.0.1:PORT (default: a free port, printed)\n"
    "  --tls                  TLS server side (test certificates unless --cert/--key)\n"
    "  --cert FILE --key FILE server certificate and key\n"
    "  --client-ca FILE       CA for client certificates\n"
    "  --require-client-cert  refuse clients without a certificate\n"
    "  --make-certs           make (or reuse) the test certificates, print their paths and end\n"
    "  --cert-dir DIR         where the test certificates are kept\n"
    "                         (default $XDG_CACHE_HOME or ~/.cache, then zvtestserver/certs)\n"
    "  --reverse PORT         connect out to a client listening on 127.0.0.1:PORT\n"
    "  --echo                 (no device) send every message back\n"
    "  --mass-storage         share an emulated USB mass-storage device (\"zvtest mass storage\")\n"
    "  --loopback             share the loopback test device (\"zvtest loopback\")\n"
    "  --super-loopback       share a SuperSpeed loopback test device (\"zvtest loopback super\")\n"
    "  --image-dump FILE      where SIGUSR2 writes the mass-storage image\n"
    "  --unasked-grant A:B    after granting a use of device A, also grant device B unasked;\n"
    "                         prints \"unasked grant: ...\" lines (sent, given back, used)\n"
    "  --rendezvous           reachable only through a rendezvous server it runs on 127.0.0.1 (UDP);\n"
    "                         prints the rendezvous address and the client settings\n"
    "  --rendezvous-port PORT the rendezvous server's UDP port (default: a free one, printed)\n"
    "  --help                 this text\n"
    "signals: SIGUSR1 drops every client connection and keeps listening;\n"
    "         SIGUSR2 writes the mass-storage image to the --image-dump file;\n"
    "         SIGINT, SIGTERM end the server\n";

int parsePort(const std::string& text)
{
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || value < 0 || value > 65535)
    {
        std::fprintf(stderr, "bad port '%s'\n", text.c_str());
        std::exit(2);
    }
    return static_cast<int>(value);
}

// "A:B", two device addresses.
std::pair<uint32_t, uint32_t> parseAddressPair(const std::string& text)
{
    unsigned long a = 0;
    unsigned long b = 0;
    char rest = 0;
    if (std::sscanf(text.c_str(), "%lu:%lu%c", &a, &b, &rest) != 2 || a == 0 || b == 0 || a == b ||
        a > 0xFFFFFFFFul || b > 0xFFFFFFFFul || !std::isdigit(static_cast<unsigned char>(text[0])))
    {
        std::fprintf(stderr, "bad device pair '%s' (want A:B, two different addresses)\n", text.c_str());
        std::exit(2);
    }
    return {static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
}

} // namespace

int main(int argc, char** argv)
{
    // Whoever reads the output (a terminal, a pipe, a log file) sees each
    // line as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    zvts::ServerOptions options;
    bool echo = false;
    bool makeCerts = false;
    std::string certDir;
    bool massStorage = false;
    bool loopback = false;
    bool superLoopback = false;
    std::string imageDump;
    std::pair<uint32_t, uint32_t> unaskedGrant{0, 0};
    int reversePort = 0;
    bool rendezvous = false;
    zvts::RendezvousRoleOptions rendezvousOptions;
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
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--port")
            options.port = static_cast<uint16_t>(parsePort(value()));
        else if (arg == "--tls")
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
            reversePort = parsePort(value());
        else if (arg == "--make-certs")
            makeCerts = true;
        else if (arg == "--cert-dir")
            certDir = value();
        else if (arg == "--mass-storage")
            massStorage = true;
        else if (arg == "--loopback")
            loopback = true;
        else if (arg == "--super-loopback")
            superLoopback = true;
        else if (arg == "--image-dump")
            imageDump = value();
        else if (arg == "--unasked-grant")
            unaskedGrant = parseAddressPair(value());
        else if (arg == "--rendezvous")
            rendezvous = true;
        else if (arg == "--rendezvous-port")
            rendezvousOptions.rendezvousPort = static_cast<uint16_t>(parsePort(value()));
        else
        {
            std::fprintf(stderr, "unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }

    // The CA file a client must trust, when the server uses the test
    // certificates.
    std::string caFile;
    if (makeCerts || (options.tls && options.tlsOptions.certFile.empty()))
    {
        const zvts::Certificates certs =
            zvts::Certificates::keptIn(certDir.empty() ? zvts::Certificates::defaultKeptDir() : certDir);
        if (options.tlsOptions.certFile.empty())
        {
            options.tlsOptions.certFile = certs.serverCert;
            options.tlsOptions.keyFile = certs.serverKey;
            caFile = certs.caCert;
        }
        std::printf("CA file: %s\nclient certificate: %s\nencrypted client certificate: %s (password %s)\n",
                    certs.caCert.c_str(), certs.clientBundle.c_str(), certs.clientEncryptedBundle.c_str(),
                    certs.clientPassword.c_str());
        if (makeCerts)
            return 0;
    }
    // With TLS the client needs the CA file ("" when the server has a
    // certificate of its own: then it is the user's).
    const std::string caSetting = options.tls && !caFile.empty() ? " /General/SSLCAFile=" + caFile : std::string();
    options.listen = reversePort == 0 && !rendezvous;

    // The signals are taken by sigwait below; every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const bool hubMode = massStorage || loopback || superLoopback;
    if (unaskedGrant.first && !hubMode)
    {
        std::fprintf(stderr, "--unasked-grant needs a device (--mass-storage, --loopback, --super-loopback)\n");
        return 2;
    }
    std::set<uint32_t> addresses;
    std::unique_ptr<zvts::DeviceHub> hub;
    std::unique_ptr<zvts::TestServer> plain;
    std::shared_ptr<zvts::MassStorageModel> disk;
    zvts::TestServer* server = nullptr;
    if (hubMode)
    {
        zvts::DeviceHubOptions hubOptions;
        hubOptions.server = options;
        // A client skips a rendezvous address whose server it is connected to.
        hubOptions.hubInfo.rendaloId = rendezvousOptions.id;
        hubOptions.hubInfo.rendaloPin = rendezvousOptions.pin;
        hubOptions.server.keepMessages = false; // nobody reads them; a long run would only grow
        hubOptions.unaskedAfter = unaskedGrant.first;
        hubOptions.unaskedDevice = unaskedGrant.second;
        hubOptions.unaskedNotice = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
        hub = std::make_unique<zvts::DeviceHub>(hubOptions);
        server = &hub->server();
        if (massStorage)
        {
            disk = std::make_shared<zvts::MassStorageModel>();
            zvts::HubDevice device;
            device.model = disk;
            device.vendor = disk->device().options().manufacturer;
            device.product = disk->device().options().product;
            device.serial = disk->device().options().serial;
            const uint32_t address = hub->addDevice(device);
            addresses.insert(address);
            std::printf("device %u: %s\n", address, device.product.c_str());
        }
        for (const bool super : {false, true})
        {
            if (!(super ? superLoopback : loopback))
                continue;
            zvts::HubDevice device;
            device.model = std::make_shared<zvts::LoopbackModel>(super ? 3 : 2);
            device.vendor = zvts::LoopbackModel::kManufacturer;
            device.product = std::string(zvts::LoopbackModel::kProduct) + (super ? " super" : "");
            device.serial = zvts::LoopbackModel::kSerial;
            const uint32_t address = hub->addDevice(device);
            addresses.insert(address);
            std::printf("device %u: %s\n", address, device.product.c_str());
        }
        if (unaskedGrant.first && (!addresses.count(unaskedGrant.first) || !addresses.count(unaskedGrant.second)))
        {
            std::fprintf(stderr, "--unasked-grant %u:%u: the hub has no such device\n", unaskedGrant.first,
                         unaskedGrant.second);
            return 2;
        }
    }
    else
    {
        plain = std::make_unique<zvts::TestServer>(options);
        server = plain.get();
    }
    if (!server->tlsOk())
    {
        std::fprintf(stderr, "TLS set-up failed: %s\n", server->tlsError().c_str());
        return 1;
    }
    if (options.listen && server->port() == 0)
    {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u\n", options.port);
        return 1;
    }
    server->setDefaultHandler([echo, hubMode](zvts::Session& session, const zvts::Message& message) {
        if (hubMode && (message.type == zvts::kHubInfoAck || message.type == zvts::kServerPingAck))
            return;
        std::printf("session %llu: type %u, tag %u, address %u, %zu payload bytes%s\n",
                    static_cast<unsigned long long>(session.id()), message.type, message.tag, message.address,
                    message.payload.size(), message.compressed ? " (compressed)" : "");
        std::fflush(stdout);
        if (echo)
            session.send(message);
    });

    std::unique_ptr<zvts::RendezvousRole> role;
    if (rendezvous)
    {
        role = std::make_unique<zvts::RendezvousRole>(*server, rendezvousOptions);
        if (!role->ok() || !role->waitRegistered())
        {
            std::fprintf(stderr, "rendezvous role could not start on %s:%u\n", rendezvousOptions.address.c_str(),
                         rendezvousOptions.rendezvousPort);
            return 1;
        }
        std::printf("rendezvous server on %s:%u (UDP)%s\nrendezvous address: %s\n"
                    "client settings: /Transport/RendaloHostname=%s /Transport/RendaloPort=%u%s\n",
                    role->rendezvousHost().c_str(), role->rendezvousPort(), options.tls ? " (TLS)" : "",
                    role->rendezvousAddress().c_str(), role->rendezvousHost().c_str(), role->rendezvousPort(),
                    caSetting.c_str());
    }
    else if (reversePort)
    {
        if (!server->connectOut(static_cast<uint16_t>(reversePort)))
        {
            std::fprintf(stderr, "could not connect to 127.0.0.1:%d\n", reversePort);
            return 1;
        }
        std::printf("connected to 127.0.0.1:%d\n", reversePort);
    }
    else
    {
        std::printf("listening on 127.0.0.1:%u%s\n", server->port(), options.tls ? " (TLS)" : "");
        // The client reaches a listed server over TLS only on a port its
        // /General/SSLPort names (7574 unless set).
        const std::string sslPort = options.tls && server->port() != 7574
                                        ? " /General/SSLPort=" + std::to_string(server->port())
                                        : std::string();
        std::printf("client settings: /Settings/ManualHubs=127.0.0.1:%u%s%s\n", server->port(), sslPort.c_str(),
                    caSetting.c_str());
    }
    std::fflush(stdout);

    for (;;)
    {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0)
            continue;
        if (signal == SIGUSR1)
        {
            if (hub)
                hub->dropConnections();
            else
                for (const auto& session : server->sessions())
                    session->reset();
            std::printf("dropped every client connection\n");
        }
        else if (signal == SIGUSR2)
        {
            std::string error;
            if (!disk)
                std::printf("no mass-storage device: no image to write\n");
            else if (imageDump.empty())
                std::printf("no --image-dump file given\n");
            else if (disk->dumpImage(imageDump, &error))
                std::printf("image written to %s\n", imageDump.c_str());
            else
                std::printf("image not written: %s\n", error.c_str());
        }
        else
        {
            break;
        }
        std::fflush(stdout);
    }
    return 0;
}
