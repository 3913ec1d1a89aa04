// The one place that builds client TLS contexts, for the relay and for every HTTPS
// request to the service.
//
// Contexts speak TLS 1.2 or 1.3, verify the peer's chain against the public web
// roots built into the program (never the system's trust settings) plus any CA a
// test has added in code, and offer no client certificate.
//
//   auto ctx = mc::relay::tls::client_context();
//   boost::asio::ssl::stream<boost::beast::tcp_stream> stream(executor, *ctx);
//   if (mc::Status s = mc::relay::tls::prepare_client_stream(stream, host); !s) { ... }  // SNI + name check
//   co_await stream.async_handshake(ssl::stream_base::client, use_awaitable);
//   // on failure: mc::relay::tls::describe_handshake_error(stream, ec)
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "core/result.hpp"

namespace mc::relay::tls {

// The built-in root set, PEM text (the Mozilla set, embedded when the program was built).
std::string_view builtin_roots_pem();
// Number of certificates in the built-in set that parsed.
std::size_t builtin_roots_count();

// Trusts one more CA (PEM) in every context built from now on. For tests; there is
// deliberately no way to do this from the environment. Returns false when the PEM
// holds no certificate.
bool add_trusted_ca_pem(std::string_view pem);
// Forgets every CA added by add_trusted_ca_pem.
void clear_added_cas();

// A new client context. Never returns null.
std::shared_ptr<boost::asio::ssl::context> client_context();

// Whether `host` can be sent as a TLS server name / checked against a certificate: a
// DNS name or an IP address literal.
bool is_valid_server_name(std::string_view host);

// Puts SNI (DNS names only: IP literals go without, as TLS wants) and host-name
// verification on the stream's SSL object. Fails with "Invalid DNS name" when the host
// cannot be used.
Status prepare_client_stream(SSL* ssl, std::string_view host);

template <typename Next>
Status prepare_client_stream(boost::asio::ssl::stream<Next>& stream, std::string_view host) {
  if (Status prepared = prepare_client_stream(stream.native_handle(), host); !prepared) return prepared;
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(std::string(host)));
  return done();
}

// A one-line reason for a failed handshake, with the certificate check's own reason
// when that is what failed ("certificate verify failed (hostname mismatch)").
std::string describe_handshake_error(SSL* ssl, const boost::system::error_code& ec);

template <typename Next>
std::string describe_handshake_error(boost::asio::ssl::stream<Next>& stream,
                                     const boost::system::error_code& ec) {
  return describe_handshake_error(stream.native_handle(), ec);
}

}  // namespace mc::relay::tls
