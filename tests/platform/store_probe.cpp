// A second process for the store tests: holds the store open, opens it, writes bursts until it is
// killed, or writes many values and exits without flushing by hand.
//   store_probe hold DIR | open DIR | burst DIR | put-many DIR N
#include "models/store_value.h"
#include "support/store_fixture.h"

#include <QCoreApplication>

#include <cstdio>
#include <iostream>
#include <string>

using namespace balcor;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: store_probe hold|open|burst|put-many DIR [N]\n");
        return 64;
    }
    const std::string command = argv[1];
    const QString dir = QString::fromLocal8Bit(argv[2]);
    std::unique_ptr<LocalStore> store;
    try {
        store = test::openStore(dir);
    } catch (const StoreError &e) {
        std::printf("error %d %s\n", int(e.reason()), e.what());
        std::fflush(stdout);
        return 3;
    }
    if (command == "open") {
        std::printf("ok\n");
    } else if (command == "hold") {
        std::printf("ready\n");
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line); // until the test closes our stdin
    } else if (command == "burst") {
        // Each number printed has been written (flushed); the test kills us at a random moment.
        for (qint64 i = 1;; ++i) {
            store->put(QStringLiteral("counter"), StoreValue::integer(i));
            store->put(QStringLiteral("text%1").arg(i % 20),
                       StoreValue::text(QStringLiteral("valor %1 ção").arg(i)));
            if (i % 10 == 0) {
                store->flush();
                std::printf("%lld\n", static_cast<long long>(i));
                std::fflush(stdout);
            }
        }
    } else if (command == "put-many" && argc > 3) {
        const int n = std::atoi(argv[3]);
        for (int i = 0; i < n; ++i)
            store->put(QStringLiteral("key%1").arg(i), StoreValue::integer(i));
        std::printf("queued\n");
        // No flush: leaving main must still write everything.
    } else {
        return 64;
    }
    std::fflush(stdout);
    return 0;
}
