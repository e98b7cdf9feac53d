#include <gtest/gtest.h>

#include <string>

#include "lorq-runtime/endpoint.h"

namespace {

using namespace lorq;
using EE = EndpointError;

constexpr const char* kInvalidUri = "endpoint is not a valid absolute URI";
constexpr const char* kFragment = "endpoint fragments are not allowed";
constexpr const char* kScheme = "provider endpoint must use tcp://, quic://, unix://, npipe://, ws://, or wss://";
constexpr const char* kEmptyLocator = "provider endpoint locator is empty";

TEST(ProviderEndpoint, Grammar) {
  // `error` empty: the text parses, with `scheme_length`.
  const struct {
    std::string text;
    std::string error;
    std::size_t scheme_length = 0;
  } cases[] = {
      {"quic://127.0.0.1:5000", "", 4},
      {"quic://[::1]:5000", "", 4},
      {"quic://[2001:db8::7]:443", "", 4},
      {"tcp://example.net:80/path?q=1", "", 3},
      {"ws://h:1", "", 2},
      {"wss://h", "", 3},
      {"unix:///run/lorq.sock", "", 4},
      {"unix://ab", kInvalidUri},
      {"unix:///", kInvalidUri},
      {"unix:///run/x?y", kInvalidUri},
      {"npipe://lorq-pipe", "", 5},
      {"npipe://lorq?x", kInvalidUri},
      {"npipe://user@pipe", kInvalidUri},
      {"quic://", kEmptyLocator},
      {"tcp://", kEmptyLocator},
      {"unix://", kEmptyLocator},
      {"quic:///path", kEmptyLocator},
      {"quic://:5000", kEmptyLocator},
      {"QUIC://127.0.0.1:5000", kScheme},
      {"Tcp://h:1", kScheme},
      {"http://h:1", kScheme},
      {"lorq://h:1", kScheme},
      {"://h:1", kScheme},
      {"quic:/x", kInvalidUri},
      {"127.0.0.1:5000", kInvalidUri},
      {"", kInvalidUri},
      {"quic://127.0.0.1:5000#frag", kFragment},
      {"unix:///run/x#y", kFragment},
      {"npipe://a#", kFragment},
      {"quic://user:secret@127.0.0.1:5000", kInvalidUri},
      {"quic://@127.0.0.1:5000", kInvalidUri},
      {"quic://h:1/a@b", "", 4},
      {"quic://[::1:5000", kInvalidUri},
      {"quic://h h:1", kInvalidUri},
      {"quic://h:port", kInvalidUri},
      // The scheme rule comes before the locator and fragment rules, the locator rule before
      // the fragment rule.
      {"QUIC://", kScheme},
      {"udp://h#x", kScheme},
      {"quic://#", kFragment},
  };
  for (const auto& c : cases) {
    auto parsed = provider_endpoint_parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().to_string();
      EXPECT_EQ(parsed->text(), c.text);
      EXPECT_EQ(parsed->scheme_length(), c.scheme_length) << c.text;
      EXPECT_EQ(std::string(parsed->scheme()) + "://" + std::string(parsed->locator()), c.text);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().to_string(), c.error) << c.text;
    }
  }
  // An at sign in the authority is refused as a URI error, never with the credentials text.
  EXPECT_TRUE(provider_endpoint_parse("quic://u@h:1").error().kind() == EE::Kind::InvalidUri);
}

TEST(EndpointError, VariantsAndTexts) {
  const struct {
    EndpointError error;
    const char* text;
  } cases[] = {
      {EE::InvalidUri{}, kInvalidUri},
      {EE::ApplicationScheme{"http"}, "application endpoint must use lorq:// or lorqs://, not http://"},
      {EE::ApplicationCredentials{}, "application endpoint credentials are not allowed"},
      {EE::Fragment{}, kFragment},
      {EE::ProviderScheme{}, kScheme},
      {EE::EmptyLocator{}, kEmptyLocator},
      {EE::EmptyServerName{}, "client transport security server_name must not be empty"},
      {EE::EmptyTrustedCertificate{}, "client transport security trusted_certificate_der must not be empty"},
      {EE::EmptyCertificate{}, "server transport security certificate_der must not be empty"},
      {EE::EmptyPrivateKey{}, "server transport security private_key_pkcs8_der must not be empty"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].error.index(), i);
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
  }
  EXPECT_EQ(EndpointError(EE::ApplicationScheme{"ftp"}).scheme(), "ftp");
  EXPECT_NE(EndpointError(EE::ApplicationScheme{"ftp"}), EndpointError(EE::ApplicationScheme{"http"}));
  EXPECT_EQ(RuntimeError(RuntimeError::Route{EE::EmptyLocator{}}).to_string(),
            "route configuration failed: provider endpoint locator is empty");
}

class AddressListener : public TransportListener {
 public:
  AddressListener(RuntimeTransportKind kind, RuntimeResult<SocketAddress> address)
      : kind_(kind), address_(std::move(address)) {}

  RuntimeTransportKind kind() const override { return kind_; }
  RuntimeResult<SocketAddress> local_addr() const override { return address_; }
  asio::awaitable<RuntimeResult<std::unique_ptr<TransportConnection>>> accept() override {
    co_return unexpected(RuntimeError(RuntimeError::AcceptTimedOut{}));
  }

 private:
  RuntimeTransportKind kind_;
  RuntimeResult<SocketAddress> address_;
};

SocketAddress address(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

TEST(ProviderEndpoint, Resolve) {
  const struct {
    RuntimeTransportKind kind;
    RuntimeResult<SocketAddress> address;
    TransportKind transport_kind;
    const char* endpoint;  // null: none
  } cases[] = {
      {RuntimeTransportKind::Quic, address("0.0.0.0", 5000), TransportKind::Quic, "quic://0.0.0.0:5000"},
      {RuntimeTransportKind::Quic, address("::1", 443), TransportKind::Quic, "quic://[::1]:443"},
      {RuntimeTransportKind::Tcp, address("192.0.2.10", 0), TransportKind::Tcp, "tcp://192.0.2.10:0"},
      {RuntimeTransportKind::Ipc, address("127.0.0.1", 9), TransportKind::Ipc, nullptr},
      {RuntimeTransportKind::WebSocket, address("127.0.0.1", 9), TransportKind::WebSocket, nullptr},
      {RuntimeTransportKind::Quic, unexpected(RuntimeError::io(IoErrorKind::Other, "not bound")),
       TransportKind::Quic, nullptr},
  };
  for (const auto& c : cases) {
    auto listener = std::make_unique<AddressListener>(c.kind, c.address);
    const TransportListener* raw = listener.get();
    ServerProvider provider = provider_endpoint_resolve(std::move(listener));
    EXPECT_EQ(provider.listener.get(), raw);
    EXPECT_EQ(provider.transport_kind, c.transport_kind);
    if (c.address) {
      EXPECT_EQ(provider.local_addr, *c.address);
    } else {
      EXPECT_FALSE(provider.local_addr.has_value());
    }
    if (c.endpoint) {
      ASSERT_TRUE(provider.endpoint.has_value()) << c.endpoint;
      EXPECT_EQ(provider.endpoint->text(), c.endpoint);
    } else {
      EXPECT_FALSE(provider.endpoint.has_value());
    }
  }
  EXPECT_EQ(static_cast<std::uint32_t>(TransportKind::Quic), 1u);
}

}  // namespace
