#include "relay/tls.hpp"

#include <cctype>
#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

// Generated at build time from the system's ca-certificates bundle.
extern "C" const char mc_builtin_roots_pem[];
extern "C" const unsigned long mc_builtin_roots_pem_size;

namespace mc::relay::tls {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::vector<X509Ptr> parse_pem_certs(std::string_view pem) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the end of the text shows as a PEM "no start line" error
  BIO_free(bio);
  return out;
}

const std::vector<X509Ptr>& builtin_roots() {
  static const std::vector<X509Ptr> roots = parse_pem_certs(builtin_roots_pem());
  return roots;
}

std::mutex g_added_mutex;
std::vector<X509Ptr> g_added;

}  // namespace

std::string_view builtin_roots_pem() {
  return std::string_view(mc_builtin_roots_pem, mc_builtin_roots_pem_size);
}

std::size_t builtin_roots_count() { return builtin_roots().size(); }

bool add_trusted_ca_pem(std::string_view pem) {
  std::vector<X509Ptr> certs = parse_pem_certs(pem);
  if (certs.empty()) return false;
  std::lock_guard lock(g_added_mutex);
  for (auto& c : certs) g_added.push_back(std::move(c));
  return true;
}

void clear_added_cas() {
  std::lock_guard lock(g_added_mutex);
  g_added.clear();
}

std::shared_ptr<boost::asio::ssl::context> client_context() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, 0);  // up to the newest the library speaks
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  ctx->set_verify_mode(ssl::verify_peer);

  // A fresh store holding only our roots: the system's default paths are never loaded.
  X509_STORE* store = X509_STORE_new();
  for (const auto& c : builtin_roots()) X509_STORE_add_cert(store, c.get());
  {
    std::lock_guard lock(g_added_mutex);
    for (const auto& c : g_added) X509_STORE_add_cert(store, c.get());
  }
  SSL_CTX_set_cert_store(native, store);  // the context owns the store now
  return ctx;
}

bool is_valid_server_name(std::string_view host) {
  if (host.empty()) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  std::string_view name = host;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    start = dot + 1;
  }
  return true;
}

Status prepare_client_stream(SSL* ssl, std::string_view host) {
  if (!is_valid_server_name(host)) return fail("Invalid DNS name");
  std::string name(host);
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (ec) {
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return fail("Invalid DNS name");
    // The library's own check as well, so that a mismatch is reported as one.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
      return fail("Invalid DNS name");
  } else if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    return fail("Invalid DNS name");
  }
  return done();
}

std::string describe_handshake_error(SSL* ssl, const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (ssl) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      text += " (";
      text += X509_verify_cert_error_string(verify);
      text += ")";
    }
  }
  return text;
}

}  // namespace mc::relay::tls
