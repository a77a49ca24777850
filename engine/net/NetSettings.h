#pragma once
// Values of the HTTP client that tests must be able to change: the fixed
// time-outs and an extra trusted certificate authority. Read from the
// environment (documented in README.md); a normal run sets none of them.
//   LUMORA_HTTP_CONNECT_TIMEOUT_MS   connect time-out (default 60000)
//   LUMORA_HTTP_SEND_TIMEOUT_MS      send inactivity time-out (default 1800000)
//   LUMORA_HTTP_RECEIVE_TIMEOUT_MS   receive inactivity time-out (default 1800000)
//   LUMORA_HTTP_EXCHANGE_TIMEOUT_MS  whole-exchange limit of the small exchanges: log-on,
//                                    session, version file, reports (default 120000)
//   LUMORA_HTTP_CA_FILE              PEM bundle trusted instead of the system store
#include <string>

namespace net {

struct NetSettings {
    long connectTimeoutMs = 60000;
    long sendTimeoutMs = 1800000;
    long receiveTimeoutMs = 1800000;
    // Small exchanges answer in a few kilobytes: two minutes is a dead host, even
    // on the slowest line.
    long exchangeTimeoutMs = 120000;
    std::string caFile;
    bool overridden = false;  // any value came from the environment

    static NetSettings fromEnvironment();
};

}  // namespace net
