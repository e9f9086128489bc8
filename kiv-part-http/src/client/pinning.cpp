/*
 * Decides certificate pinning for a DER-encoded chain. For each certificate it walks the DER just
 * far enough to reach the SubjectPublicKeyInfo element, then takes the SHA-256 of that element's
 * full encoding. decide_pins compares those digests with the key digests of the pins whose host
 * pattern matches the lowercased chain host, and answers Accept, Reject or Undecided.
 */
#include "kiv/http/pinning.hpp"

#include <glib.h>

#include <algorithm>

#include "kiv/http/client.hpp"

namespace kiv::http {

namespace {

struct Tlv {
    std::uint8_t tag = 0;
    std::size_t header = 0;   // tag and length bytes
    std::size_t length = 0;   // content bytes
    std::size_t total() const { return header + length; }
};

// One TLV header at the start of `in`; the element must fit in `in`.
std::optional<Tlv> read_tlv(std::span<const std::uint8_t> in) {
    // Needs at least a tag and one length byte.
    if (in.size() < 2) return std::nullopt;
    Tlv t;
    t.tag = in[0];
    const std::uint8_t first = in[1];
    if (first < 0x80) {
        t.length = first;
        t.header = 2;
    } else if (first >= 0x81 && first <= 0x84) {
        const std::size_t n = first - 0x80;
        if (in.size() < 2 + n) return std::nullopt;
        std::size_t len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
        t.length = len;
        t.header = 2 + n;
    } else {
        return std::nullopt;  // indefinite or oversized length
    }
    // The content must fit in what remains after the header, so a caller can subspan by total()
    // without going out of range.
    if (t.length > in.size() - t.header) return std::nullopt;
    return t;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
}

}  // namespace

bool host_pattern_matches(std::string_view pattern, std::string_view host) {
    // "*.example.com" matches "a.example.com" and "a.b.example.com". It does not match
    // "example.com" (too short) or "xexample.com", because the character before the suffix must be
    // a dot.
    if (pattern.size() >= 2 && pattern.starts_with("*.")) {
        const std::string_view suffix = pattern.substr(2);
        return host.size() >= pattern.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
    }
    return pattern == host;
}

std::vector<const Pin*> pins_for_host(const std::vector<Pin>& pins, std::string_view host) {
    const std::string h = lower(host);
    std::vector<const Pin*> out;
    for (const Pin& p : pins)
        if (host_pattern_matches(p.host_pattern, h)) out.push_back(&p);
    return out;
}

std::optional<KeyDigest> pinned_key_info(std::span<const std::uint8_t> der) {
    const auto cert = read_tlv(der);
    // Both the certificate and its TBSCertificate must be SEQUENCE elements.
    if (!cert || cert->tag != 0x30 || cert->length < 2) return std::nullopt;
    auto content = der.subspan(cert->header, cert->length);
    const auto tbs = read_tlv(content);
    if (!tbs || tbs->tag != 0x30 || tbs->length < 2) return std::nullopt;
    auto inner = content.subspan(tbs->header, tbs->length);
    auto skip = [&]() -> std::optional<Tlv> {
        const auto t = read_tlv(inner);
        if (t) inner = inner.subspan(t->total());
        return t;
    };
    // The optional explicit version tagged 0xA0 is skipped when present. The five skips that
    // follow pass the serial number, signature algorithm, issuer, validity and subject, leaving
    // the SubjectPublicKeyInfo.
    if (const auto first = read_tlv(inner); first && first->tag == 0xA0) skip();
    for (int i = 0; i < 5; ++i)
        if (!skip()) return std::nullopt;
    const auto spki = read_tlv(inner);
    if (!spki || spki->tag != 0x30) return std::nullopt;
    KeyDigest digest{};
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    // Hashes the whole SPKI element, header included, starting at the current position in `inner`.
    g_checksum_update(sum, inner.data(), static_cast<gssize>(spki->total()));
    gsize len = digest.size();
    g_checksum_get_digest(sum, digest.data(), &len);
    g_checksum_free(sum);
    return digest;
}

std::vector<KeyDigest> chain_digests(const std::vector<Bytes>& certificates) {
    std::vector<KeyDigest> out;
    for (const Bytes& der : certificates)
        if (auto d = pinned_key_info(der)) out.push_back(*d);
    return out;
}

PinDecision decide_pins(const std::vector<Pin>& pins, const CertificateChain& chain) {
    const auto host_pins = pins_for_host(pins, chain.host);
    // With no pin for the host, pinning takes no side.
    if (host_pins.empty()) return PinDecision::Undecided;
    const auto digests = chain_digests(chain.certificates);
    for (const Pin* pin : host_pins) {
        // Pins without a key digest never match. If every matching pin lacks one, the result is
        // Reject.
        if (!pin->key_digest) continue;
        if (std::find(digests.begin(), digests.end(), *pin->key_digest) != digests.end())
            return chain.chain_verified ? PinDecision::Accept : PinDecision::Undecided;
    }
    return PinDecision::Reject;
}

}  // namespace kiv::http
