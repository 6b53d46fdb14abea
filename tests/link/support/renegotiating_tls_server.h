// A TLS server on 127.0.0.1 run by the test itself (mbedTLS, server role), for what the command
// line and Python peers cannot do: ask the client for a renegotiation at a chosen moment and
// decide exactly when to read. The client refuses renegotiation, so each request makes the
// client's reader answer with an alert while its writer may be in the middle of a record.
//
// One thread drives it: accept(), then read() and requestRenegotiation() as the test likes.
// Every wait is bounded.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace kt::test {

class RenegotiatingTlsServer {
  public:
    RenegotiatingTlsServer(const std::string& certPath, const std::string& keyPath) {
        mbedtls_net_init(&listener_);
        mbedtls_net_init(&client_);
        mbedtls_ssl_init(&ssl_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_x509_crt_init(&cert_);
        mbedtls_pk_init(&key_);
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        ok_ = mbedtls_x509_crt_parse_file(&cert_, certPath.c_str()) == 0 &&
              mbedtls_pk_parse_keyfile(&key_, keyPath.c_str(), nullptr) == 0 &&
              mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) == 0 &&
              listen();
    }
    ~RenegotiatingTlsServer() {
        mbedtls_ssl_free(&ssl_);
        mbedtls_net_free(&client_);
        mbedtls_net_free(&listener_);
        mbedtls_ssl_config_free(&conf_);
        mbedtls_x509_crt_free(&cert_);
        mbedtls_pk_free(&key_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }
    RenegotiatingTlsServer(const RenegotiatingTlsServer&) = delete;
    RenegotiatingTlsServer& operator=(const RenegotiatingTlsServer&) = delete;

    int port() const { return port_; }

    // Accepts one client and completes the handshake; false on any failure or after the limit.
    bool accept(int limitMs) {
        if (!ok_) {
            return false;
        }
        pollfd p{listener_.fd, POLLIN, 0};
        if (::poll(&p, 1, limitMs) != 1 ||
            mbedtls_net_accept(&listener_, &client_, nullptr, 0, nullptr) != 0 ||
            mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
            return false;
        }
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        mbedtls_ssl_conf_read_timeout(&conf_, 200);
        mbedtls_ssl_conf_renegotiation(&conf_, MBEDTLS_SSL_RENEGOTIATION_ENABLED);
        mbedtls_ssl_conf_renegotiation_enforced(&conf_, -1);  // a refusing client is fine
        if (mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_) != 0 ||
            mbedtls_ssl_setup(&ssl_, &conf_) != 0) {
            return false;
        }
        mbedtls_ssl_set_bio(&ssl_, &client_, mbedtls_net_send, mbedtls_net_recv,
                            mbedtls_net_recv_timeout);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        int result;
        while ((result = mbedtls_ssl_handshake(&ssl_)) != 0) {
            if ((result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE &&
                 result != MBEDTLS_ERR_SSL_TIMEOUT) ||
                std::chrono::steady_clock::now() > deadline) {
                return false;
            }
        }
        return true;
    }

    // Reads up to `length` bytes of application data, waiting at most about 200 ms for any.
    // Positive: bytes read; 0: nothing came; negative: the session failed or ended.
    int read(unsigned char* buffer, size_t length) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const int result = mbedtls_ssl_read(&ssl_, buffer, length);
            if (result > 0) {
                return result;
            }
            if (result == MBEDTLS_ERR_SSL_TIMEOUT) {
                return 0;
            }
            // An alert the client sent (its refusal to renegotiate) is taken and reading goes on.
            if (result != MBEDTLS_ERR_SSL_WANT_READ && result != MBEDTLS_ERR_SSL_WANT_WRITE) {
                return result == 0 ? -1 : result;
            }
        }
        return 0;
    }

    // Sends a renegotiation request (a HelloRequest); false when the session failed.
    bool requestRenegotiation() {
        int result;
        while ((result = mbedtls_ssl_renegotiate(&ssl_)) == MBEDTLS_ERR_SSL_WANT_WRITE) {
        }
        return result == 0 || result == MBEDTLS_ERR_SSL_WANT_READ;
    }

  private:
    bool listen() {
        listener_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_.fd < 0 ||
            ::bind(listener_.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.fd, 1) != 0 ||
            ::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return false;
        }
        port_ = ntohs(address.sin_port);
        return true;
    }

    bool ok_ = false;
    int port_ = 0;
    mbedtls_net_context listener_;
    mbedtls_net_context client_;
    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config conf_;
    mbedtls_x509_crt cert_;
    mbedtls_pk_context key_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
};

}  // namespace kt::test
