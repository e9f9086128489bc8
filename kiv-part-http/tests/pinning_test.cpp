// Public-key pinning: host patterns, the DER walk against openssl's own pins, the
// decision, and its answer through the pipeline.
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_transport.hpp"
#include "kiv/http/client.hpp"
#include "kiv/http/pinning.hpp"

using namespace kiv::http;
using namespace kiv::http::test_peer;
using namespace std::chrono_literals;

namespace {

// The fixture directory prefix comes from the KIV_TEST_FIXTURES definition.
const std::string pin_dir = std::string(KIV_TEST_FIXTURES) + "/pins/";

// Reads the whole file as bytes. A missing file gives empty bytes, so a digest assertion fails
// instead of the test crashing.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

KeyDigest from_hex(std::string_view hex) {
    KeyDigest d{};
    // Reads two hex characters per digest byte from the start of the string, for exactly d.size()
    // bytes.
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return d;
}

// name -> pin computed by openssl (tests/fixtures/pins/make-pins.sh)
std::vector<std::pair<std::string, KeyDigest>> expected_pins() {
    // Each record is a name and a hex digest separated by whitespace; reading stops at the first
    // record that fails to parse.
    std::ifstream in(pin_dir + "pins.txt");
    std::vector<std::pair<std::string, KeyDigest>> out;
    std::string name, hex;
    while (in >> name >> hex) out.emplace_back(name, from_hex(hex));
    return out;
}

// A fixture name such as ec-v3 maps to ec-v3.der in the pins directory.
Bytes der(const std::string& name) { return read_file(pin_dir + name + ".der"); }

// A hand-built certificate: SEQUENCE { TBS { [version], serial, sig, issuer, validity, subject, spki } }
Bytes tiny_certificate(bool with_version) {
    Bytes tbs;
    // The version element is optional, so the same certificate can be built with and without it.
    if (with_version) tbs.insert(tbs.end(), {0xA0, 0x03, 0x02, 0x01, 0x02});
    tbs.insert(tbs.end(), {0x02, 0x01, 0x01, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0x30, 0x00, 0x30, 0x03, 0x01, 0x02, 0x03});
    // Each length is written as one byte taken from the vector size, so this builder is only meant
    // for this short, fixed content.
    Bytes inner = {0x30, static_cast<std::uint8_t>(tbs.size())};
    inner.insert(inner.end(), tbs.begin(), tbs.end());
    Bytes cert = {0x30, static_cast<std::uint8_t>(inner.size())};
    cert.insert(cert.end(), inner.begin(), inner.end());
    return cert;
}

Pin pin(std::string pattern, std::optional<KeyDigest> digest) { return Pin{std::move(pattern), digest}; }

}  // namespace

TEST(Pinning, HostPatterns) {
    struct Case {
        const char* pattern;
        const char* host;
        bool matches;
    };
    for (const auto& c : {Case{"*.example.com", "example.com", false}, Case{"*.example.com", "a.example.com", true},
                          Case{"*.example.com", "a.b.example.com", true}, Case{"*.example.com", "aexample.com", false},
                          Case{"example.com", "example.com", true}, Case{"example.com", "a.example.com", false},
                          Case{"*.", "a.", true}, Case{"*", "*", true}}) {
        // Cases: a wildcard needs at least one label before its suffix, so the bare example.com
        // does not match. It may cover several labels, as in a.b.example.com. It also needs the
        // dot, so aexample.com fails.
        EXPECT_EQ(host_pattern_matches(c.pattern, c.host), c.matches) << c.pattern << " " << c.host;
    }
    const std::vector<Pin> pins = {pin("*.example.com", {}), pin("www.example.com", {}), pin("other.com", {})};
    // Hosts are compared case-insensitively. Matching pins come back as pointers in list order,
    // and other.com is left out.
    auto found = pins_for_host(pins, "WWW.Example.COM");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->host_pattern, "*.example.com");
    EXPECT_EQ(found[1]->host_pattern, "www.example.com");
}

TEST(Pinning, DerWalkGivesOpensslsPins) {
    const auto pins = expected_pins();
    // Four openssl-made pins are expected; if fewer exist, the loop below would prove too little.
    ASSERT_EQ(pins.size(), 4u);  // RSA and EC, version 1 and version 3
    for (const auto& [name, expected] : pins) {
        SCOPED_TRACE(name);
        auto digest = pinned_key_info(der(name));
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, expected);
        // Bytes after the certificate are ignored.
        Bytes padded = der(name);
        padded.push_back(0);
        // A trailing zero byte after the certificate leaves the digest unchanged.
        EXPECT_EQ(pinned_key_info(padded), expected);
    }
}

TEST(Pinning, UnreadableCertificatesGiveNoDigest) {
    const Bytes spki = {0x30, 0x03, 0x01, 0x02, 0x03};
    // The expected pin is the SHA-256 of the whole SPKI element, tag and length included. These
    // five bytes equal the last element of tiny_certificate's TBS.
    KeyDigest expected{};
    {
        GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
        g_checksum_update(sum, spki.data(), static_cast<gssize>(spki.size()));
        // len is in-out: it starts as the buffer size and g_checksum_get_digest sets it to the
        // digest length.
        gsize len = expected.size();
        g_checksum_get_digest(sum, expected.data(), &len);
        g_checksum_free(sum);
    }
    EXPECT_EQ(pinned_key_info(tiny_certificate(true)), expected);
    // The digest is the same with or without the version element, so the walk skips the optional
    // version before reaching the SPKI.
    EXPECT_EQ(pinned_key_info(tiny_certificate(false)), expected);

    // Copies the bytes and overwrites one of them, leaving the original fixture intact for the
    // next case.
    auto with = [](Bytes b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    const Bytes good = der("rsa-v3");
    const std::vector<std::pair<const char*, Bytes>> broken = {
        {"indefinite length", with(good, 1, 0x80)},
        {"five length bytes", with(good, 1, 0x85)},
        {"not a sequence", with(good, 0, 0x31)},
        {"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
        {"empty", {}},
        {"one byte", {0x30}},
        {"empty sequence", {0x30, 0x00}},
        {"spki not a sequence", with(tiny_certificate(true), 20, 0x31)},
        {"element past its parent", with(tiny_certificate(false), 3, 0x7f)},
    };
    for (const auto& [what, bytes] : broken) EXPECT_FALSE(pinned_key_info(bytes)) << what;
    // chain_digests skips the unreadable and the empty certificate and keeps the readable digests
    // in chain order.
    EXPECT_EQ(chain_digests({broken[0].second, tiny_certificate(true), {}}), std::vector<KeyDigest>{expected});
}

TEST(Pinning, Decisions) {
    // The leaf uses the EC version 3 fixture and the intermediate the RSA version 1 fixture, so a
    // pin can match either position.
    const auto leaf = der("ec-v3"), intermediate = der("rsa-v1");
    const auto pins = expected_pins();
    const auto pin_of = [&](const std::string& name) {
        for (const auto& [n, d] : pins)
            if (n == name) return d;
        return KeyDigest{};
    };
    const Bytes unreadable = {0x30, 0x80};
    struct Case {
        const char* what;
        std::vector<Pin> pins;
        std::vector<Bytes> chain;
        bool verified;
        PinDecision expected;
    };
    // Accept needs a host pin whose digest equals some readable digest in a verified chain. Reject
    // follows when the host has pins but none match, including when the pins lack digests or no
    // certificate is readable. Undecided covers an unverified chain and a host without pins.
    const Case cases[] = {
        {"pinned leaf", {pin("*.example.com", pin_of("ec-v3"))}, {leaf, intermediate}, true, PinDecision::Accept},
        {"unreadable leaf, pinned intermediate", {pin("api.example.com", pin_of("rsa-v1"))}, {unreadable, intermediate}, true,
         PinDecision::Accept},
        {"no pin in the chain", {pin("api.example.com", pin_of("rsa-v3"))}, {leaf, intermediate}, true, PinDecision::Reject},
        {"only digest-less pins", {pin("api.example.com", std::nullopt)}, {leaf}, true, PinDecision::Reject},
        {"nothing readable", {pin("api.example.com", pin_of("ec-v3"))}, {unreadable}, true, PinDecision::Reject},
        {"unverified chain", {pin("api.example.com", pin_of("ec-v3"))}, {leaf}, false, PinDecision::Undecided},
        {"host without pins", {pin("other.example", pin_of("ec-v3"))}, {leaf}, true, PinDecision::Undecided},
    };
    for (const auto& c : cases) {
        // The upper-case host checks that host matching is case-insensitive.
        CertificateChain chain{"API.example.com", c.chain, c.verified, 1};
        EXPECT_EQ(decide_pins(c.pins, chain), c.expected) << c.what;
    }
}

TEST(Pinning, ThePipelineAnswersTheTransport) {
    using A = ChallengeAnswer::Kind;
    struct Trust : TrustDelegate {
        std::atomic<int> asked{0};
        void on_server_trust(const TrustInfo&, Responder r) override {
            asked += 1;
            // The delegate always trusts and counts how often it was asked.
            r.answer({DelegateAnswer::Kind::Trust, {}, {}, {}});
        }
    };
    const auto digest = *pinned_key_info(der("ec-v3"));
    struct Case {
        std::vector<Bytes> chain;
        bool verified;
        A expected;
        int asked;
    };
    // A matching pin on a verified chain is accepted without asking the delegate. A non-matching
    // pin is rejected without asking it. For an unverified chain the decision is Undecided, so the
    // delegate is asked once and its Trust becomes Accept.
    for (const auto& c : {Case{{der("ec-v3")}, true, A::Accept, 0}, Case{{der("rsa-v3")}, true, A::Reject, 0},
                          Case{{der("ec-v3")}, false, A::Accept, 1}}) {
        auto t = std::make_shared<FakeTransport>();
        // Without the server_trust capability, configured pins or a trust delegate make the
        // request unsupported, and the transport is never started.
        t->caps.flags[TransportCapabilities::server_trust] = true;
        auto trust = std::make_shared<Trust>();
        ClientConfig config;
        config.transport = t;
        config.pins = {pin("example.com", digest)};
        config.trust_delegate = trust;
        // The challenge is raised inside start, before the pipeline holds the handle.
        t->on_start = [&](FakeTransport::Attempt& a) { a.emit(ChallengeEvent{CertificateChain{"example.com", c.chain, c.verified, 9}}); };
        HttpRequest request;
        request.url = "https://example.com/";
        auto submission = HttpClient::create(std::move(config))->submit(request, [](Outcome) {});
        auto handle = t->attempt(0)->handle;
        // The answer may come from another thread, so the test polls for up to 300 times 10 ms,
        // that is, 3 seconds.
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard lock(handle->mutex);
                if (!handle->answers.empty()) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        {
            std::lock_guard lock(handle->mutex);
            ASSERT_EQ(handle->answers.size(), 1u);
            EXPECT_EQ(handle->answers[0].second.kind, c.expected);
        }
        EXPECT_EQ(trust->asked, c.asked);
        // Clearing the attempts drops their sinks so this iteration's exchange can go. on_start is
        // reset because it captures the loop variable c by reference.
        std::lock_guard lock(t->mutex);
        t->attempts.clear();
        t->on_start = nullptr;
    }
}
