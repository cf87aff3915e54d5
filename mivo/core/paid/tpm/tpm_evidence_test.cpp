/*
 * Drives the preparation and the assembly against a scripted attestor and checks both the outcome
 * and the exact sequence of host calls. FakeAttestor answers from plain members that a test case
 * overwrites, and hands out a FakePlatformKey that replays a list of responses; both write to one
 * log, so the order across the two objects can be compared. The builders at the top make
 * well-formed ReadPublic and Certify responses and bare error headers. Table tests turn results
 * into short strings so that one comparison covers stage, code and sizes.
 */
#include "mivo/core/paid/tpm/tpm_evidence.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mivo/core/paid/tpm/tpm_commands.h"
#include "mivo/core/paid/tpm/tpm_test_bytes.h"

namespace mivo {
namespace {

using Log = std::vector<std::string>;

using tpm_test::append;
using tpm_test::put16;
using tpm_test::put32;

// The area, the info and the signature differ in length and content, so a result that mixed them
// up would not compare equal.
const Bytes kKeyArea = {0x00, 0x23, 0x00, 0x0b, 0xAA};
const Bytes kInfo(40, 0x11);
const Bytes kSignature(30, 0x22);

// A size-prefixed area followed by two empty size-prefixed fields. With the default area the body
// is 2 + 5 + 2 + 2 = 11 bytes, and the header's size field counts its own 10 bytes too, giving 21.
Bytes read_public_ok(const Bytes& area = kKeyArea) {
  Bytes body;
  put16(body, area.size());
  append(body, area);
  put16(body, 0);
  put16(body, 0);
  Bytes out;
  put16(out, 0x8001);
  put32(out, 10 + body.size());
  put32(out, 0);
  append(out, body);
  return out;
}

// Under tag 0x8002 the body opens with a 32-bit parameter size, which the ReadPublic response
// lacks. With the defaults it is 2 + 40 + 30 = 72, and the whole response is 10 + 4 + 72 = 86
// bytes. The signature has no length field of its own; its end follows from the parameter size.
Bytes certify_ok(const Bytes& info = kInfo, const Bytes& signature = kSignature) {
  Bytes body;
  put32(body, 2 + info.size() + signature.size());
  put16(body, info.size());
  append(body, info);
  append(body, signature);
  Bytes out;
  put16(out, 0x8002);
  put32(out, 10 + body.size());
  put32(out, 0);
  append(out, body);
  return out;
}

// A header alone: tag, a total size of 10 and the response code, with no body.
Bytes error_response(std::uint32_t rc) {
  Bytes out;
  put16(out, 0x8001);
  put32(out, 10);
  put32(out, rc);
  return out;
}

// A platform key answering from a list; its release is logged and counted.
class FakePlatformKey final : public TpmPlatformKey {
 public:
  // The log, the counter and the command list are references into the attestor, so they can still
  // be read after the key is destroyed; the attestor must outlive the key.
  FakePlatformKey(Log& log, int& releases, std::vector<Checked<Bytes, TpmStatus>> responses,
                  std::vector<Bytes>& commands)
      : log_(log), releases_(releases), responses_(std::move(responses)), commands_(commands) {}
  // Logging from the destructor makes the moment of release visible in the call order, and the
  // counter shows a key that was never released.
  ~FakePlatformKey() override {
    log_.push_back("release");
    ++releases_;
  }
  // Differs from the handle of key_handle, so exchanging the two would change the submitted
  // commands.
  TpmKeyReference handle_object() const override {
    log_.push_back("handle_object");
    return TpmKeyReference{{}, 0x80000001};
  }
  TpmKeyReference key_handle() const override {
    log_.push_back("key_handle");
    return TpmKeyReference{{}, 0x80000002};
  }
  Checked<Bytes, TpmStatus> submit_command(ByteView command) const override {
    log_.push_back("submit_command");
    // Copied, because the view need not outlive the call.
    commands_.emplace_back(command.begin(), command.end());
    // Once the list is used up, every further command fails with status 0.
    if (next_ >= responses_.size()) return TpmStatus{0};
    return responses_[next_++];
  }

 private:
  Log& log_;
  int& releases_;
  std::vector<Checked<Bytes, TpmStatus>> responses_;
  std::vector<Bytes>& commands_;
  // Mutable because submit_command is const in the interface yet must move on to the next
  // response.
  mutable std::size_t next_ = 0;
};

// An attestor answering from its members, logging each call.
struct FakeAttestor final : public TpmAttestor {
  // The interface methods are const, so what they record has to be mutable.
  mutable Log log;
  mutable int releases = 0;
  mutable std::vector<Bytes> commands;
  // The defaults describe a working TPM 2.0 whose stored key is found; a case changes only the
  // answer it is about.
  Checked<TpmPresence, TpmStatus> version = TpmPresence::tpm20;
  Checked<bool, TpmStatus> privileged = true;
  Checked<bool, TpmStatus> resident = true;
  Checked<Bytes, TpmStatus> ek = Bytes(300, 0xE);
  Checked<bool, TpmStatus> ak_exists = true;
  Checked<Bytes, TpmStatus> created = Bytes(500, 0xB);
  Checked<Bytes, TpmStatus> secret = Bytes(32, 0x5);
  bool platform_opens = true;
  // In the order the assembly submits: ReadPublic first, Certify second.
  std::vector<Checked<Bytes, TpmStatus>> responses = {read_public_ok(), certify_ok()};
  std::vector<Bytes> certificates;

  Checked<TpmPresence, TpmStatus> tpm_version() const override { return logged("tpm_version", version); }
  std::optional<std::uint32_t> manufacturer_id() const override { return std::nullopt; }
  Checked<bool, TpmStatus> is_privileged() const override { return logged("is_privileged", privileged); }
  Checked<bool, TpmStatus> key_in_tpm() const override { return logged("key_in_tpm", resident); }
  Checked<Bytes, TpmStatus> ek_public() const override { return logged("ek_public", ek); }
  std::vector<Bytes> ek_certificates() const override { return logged("ek_certificates", certificates); }
  Checked<bool, TpmStatus> open_attestation_key() const override { return logged("open_attestation_key", ak_exists); }
  Checked<Bytes, TpmStatus> create_attestation_key() const override {
    return logged("create_attestation_key", created);
  }
  Checked<void, TpmStatus> delete_attestation_key() const override {
    log.push_back("delete_attestation_key");
    return {};
  }
  Checked<Bytes, TpmStatus> activate_credential(ByteView) const override {
    return logged("activate_credential", secret);
  }
  Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus> open_platform_key() const override {
    log.push_back("open_platform_key");
    // Logged before this check, so a failed opening still appears in the call list, with no
    // release after it.
    if (!platform_opens) return TpmStatus{0x8009000D};
    // The responses are copied into the key, so each opened key starts again from the first one.
    return std::unique_ptr<TpmPlatformKey>(std::make_unique<FakePlatformKey>(log, releases, responses, commands));
  }

 private:
  // Records the call and returns a copy, so the scripted answer stays the same for later calls.
  template <class T>
  T logged(const char* call, const T& answer) const {
    log.push_back(call);
    return answer;
  }
};

// The calls of a preparation that gets as far as the EK public part; cases that go on append to
// it.
const Log kPresence = {"tpm_version", "is_privileged", "key_in_tpm", "ek_public"};
// Takes the head by value, so the shared constant it is called with is not changed.
Log with(Log head, const Log& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Gives each alternative of the variant its own form, such as "local_test 2", "unsupported",
// "ek_public:0x80090020" or "ready ek=300 ak=700 reused". A wrong alternative therefore shows up
// as a text mismatch.
std::string describe(const TpmPreparation& p) {
  if (const auto* v = std::get_if<LocalTestTpm>(&p)) return "local_test " + std::to_string(static_cast<int>(*v));
  if (const auto* s = std::get_if<TpmAttestationStatus>(&p)) return std::string(tpm_attestation_status_text(*s));
  if (const auto* f = std::get_if<TpmEvidenceFailure>(&p)) return display_tpm_stage(f->failure());
  const auto& r = std::get<TpmReady>(p);
  return "ready ek=" + std::to_string(r.request.ek_public.size()) + " ak=" +
         std::to_string(r.request.ak_id_binding.size()) +
         (r.new_binding ? " new=" + std::to_string(r.new_binding->size()) : std::string(" reused"));
}

// Walks the preparation check by check. Each expected call list ends at the step that decided the
// result, which proves that nothing later was asked of the host.
TEST(TpmPreparation, Table) {
  struct Case {
    std::string name;
    std::function<void(FakeAttestor&)> script;
    std::optional<Bytes> stored;
    std::string want;
    Log calls;
    // Defaulted so that only the local test case has to name it.
    std::optional<LocalTestTpm> local_test = std::nullopt;
  };
  // 700 bytes against 500 for a created binding and 300 for the EK, so the sizes in the text tell
  // where each value came from.
  const Bytes stored(700, 0x7);
  // The limits are probed just outside: 1,025 bytes for the EK public part and 2,049 for a
  // binding. A bad stored binding leads to a new key, whereas a bad created one fails and must be
  // followed by a deletion.
  const Case cases[] = {
      {"local test", [](FakeAttestor&) {}, stored, "local_test 2", {}, LocalTestTpm::local_test_not_resident},
      {"no TPM", [](FakeAttestor& a) { a.version = TpmPresence::none; }, stored, "unsupported", {"tpm_version"}},
      {"TPM 1.2", [](FakeAttestor& a) { a.version = TpmPresence::tpm12; }, stored, "unsupported", {"tpm_version"}},
      {"version fails, status dropped", [](FakeAttestor& a) { a.version = TpmStatus{0x80284001}; }, stored,
       "presence:0x00000000", {"tpm_version"}},
      {"privilege fails", [](FakeAttestor& a) { a.privileged = TpmStatus{5}; }, stored, "privilege:0x00000005",
       {"tpm_version", "is_privileged"}},
      {"unprivileged", [](FakeAttestor& a) { a.privileged = false; }, stored, "unprivileged",
       {"tpm_version", "is_privileged"}},
      {"residency fails", [](FakeAttestor& a) { a.resident = TpmStatus{6}; }, stored, "residency:0x00000006",
       {"tpm_version", "is_privileged", "key_in_tpm"}},
      {"software key", [](FakeAttestor& a) { a.resident = false; }, stored, "software_key",
       {"tpm_version", "is_privileged", "key_in_tpm"}},
      {"ek fails", [](FakeAttestor& a) { a.ek = TpmStatus{0x80090020}; }, stored, "ek_public:0x80090020", kPresence},
      {"ek empty", [](FakeAttestor& a) { a.ek = Bytes{}; }, stored, "ek_public:0x00000000", kPresence},
      {"ek 1,025", [](FakeAttestor& a) { a.ek = Bytes(1025, 1); }, stored, "ek_public:0x00000000", kPresence},
      {"stored AK found", [](FakeAttestor&) {}, stored, "ready ek=300 ak=700 reused",
       with(kPresence, {"open_attestation_key"})},
      {"stored AK gone", [](FakeAttestor& a) { a.ak_exists = false; }, stored, "ready ek=300 ak=500 new=500",
       with(kPresence, {"open_attestation_key", "create_attestation_key"})},
      {"lookup fails", [](FakeAttestor& a) { a.ak_exists = TpmStatus{0x80090016}; }, stored,
       "ak_lookup:0x80090016", with(kPresence, {"open_attestation_key"})},
      {"no stored binding", [](FakeAttestor&) {}, std::nullopt, "ready ek=300 ak=500 new=500",
       with(kPresence, {"create_attestation_key"})},
      {"stored binding empty", [](FakeAttestor&) {}, Bytes{}, "ready ek=300 ak=500 new=500",
       with(kPresence, {"create_attestation_key"})},
      {"stored binding 2,049", [](FakeAttestor&) {}, Bytes(2049, 1), "ready ek=300 ak=500 new=500",
       with(kPresence, {"create_attestation_key"})},
      {"create fails", [](FakeAttestor& a) { a.created = TpmStatus{0x80090029}; }, std::nullopt,
       "ak_create:0x80090029", with(kPresence, {"create_attestation_key"})},
      {"created binding empty", [](FakeAttestor& a) { a.created = Bytes{}; }, std::nullopt, "ak_create:0x00000000",
       with(kPresence, {"create_attestation_key", "delete_attestation_key"})},
      {"created binding 2,049", [](FakeAttestor& a) { a.created = Bytes(2049, 1); }, std::nullopt,
       "ak_create:0x00000000", with(kPresence, {"create_attestation_key", "delete_attestation_key"})},
  };
  for (const Case& c : cases) {
    // A fresh attestor for each case, because scripts and logs would otherwise carry over.
    FakeAttestor attestor;
    c.script(attestor);
    EXPECT_EQ(describe(tpm_prepare(c.local_test, attestor, c.stored)), c.want) << c.name;
    EXPECT_EQ(attestor.log, c.calls) << c.name;
  }
}

// The table compares sizes only; this checks the bytes of the binding and of the EK public part.
TEST(TpmPreparation, StoredBindingIsSentAsItWas) {
  FakeAttestor attestor;
  const Bytes stored(64, 0x42);
  const TpmPreparation p = tpm_prepare(std::nullopt, attestor, stored);
  ASSERT_TRUE(std::holds_alternative<TpmReady>(p));
  EXPECT_EQ(std::get<TpmReady>(p).request.ak_id_binding, stored);
  EXPECT_EQ(std::get<TpmReady>(p).request.ek_public, Bytes(300, 0xE));
}

// Each byte equals its index, so a reordered or shifted hash would change the Certify command.
Sha256Digest statement() {
  Sha256Digest hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i);
  return hash;
}

// A complete assembly without activation. The release comes before ek_certificates, so holding the
// platform key for longer would break the comparison.
const Log kAssembled = {"open_platform_key", "handle_object", "submit_command", "key_handle",
                        "submit_command",    "release",       "ek_certificates"};

// Runs the successful path twice, without and with a blob; the second log may differ from the
// first only by the leading activate_credential.
TEST(TpmAssembly, CertifiedWithAndWithoutActivation) {
  FakeAttestor plain;
  Checked<TpmAttestation, TpmEvidenceFailure> got = assemble_tpm_evidence(plain, std::nullopt, statement());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, TpmAttestationStatus::certified);
  EXPECT_EQ(got->activation_secret, std::nullopt);
  EXPECT_EQ(got->key_public, kKeyArea);
  EXPECT_EQ(got->certify_info, kInfo);
  EXPECT_EQ(got->certify_signature, kSignature);
  EXPECT_EQ(plain.log, kAssembled);
  EXPECT_EQ(plain.releases, 1);
  ASSERT_EQ(plain.commands.size(), 2u);
  // The handle from handle_object must appear in ReadPublic and as the first key of Certify, the
  // one from key_handle as the second.
  EXPECT_EQ(plain.commands[0], tpm_read_public_command(0x80000001));
  EXPECT_EQ(plain.commands[1],
            *tpm_certify_command(TpmKeyReference{{}, 0x80000001}, TpmKeyReference{{}, 0x80000002}, statement()));

  // A new attestor, since the log of the first run is already filled.
  FakeAttestor activated;
  const Bytes blob = {1, 2, 3};
  got = assemble_tpm_evidence(activated, ByteView(blob), statement());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->activation_secret, Bytes(32, 0x5));
  EXPECT_EQ(activated.log, with({"activate_credential"}, kAssembled));
}

// Each case breaks one step. The call list shows where the work stopped, and the release count
// shows that an opened platform key was given back exactly once.
TEST(TpmAssembly, Failures) {
  struct Case {
    std::string name;
    std::function<void(FakeAttestor&)> script;
    std::string want;
    // True for the three activation cases only; a later failure must not mark the stored binding
    // as void.
    bool activation;
    Log calls;
    int releases;
  };
  // Activation fails before the platform key is opened, so the attestation key is deleted and
  // nothing needs releasing.
  const Log activate_and_delete = {"activate_credential", "delete_attestation_key"};
  // When ReadPublic fails, key_handle is not asked for and no second command is sent.
  const Log read_only = {"activate_credential", "open_platform_key", "handle_object", "submit_command", "release"};
  const Log both = {"activate_credential", "open_platform_key", "handle_object", "submit_command",
                    "key_handle",          "submit_command",    "release"};
  // The codes come from different places: the host's status when a command is not sent, the TPM's
  // response code when it is refused (0x18B), and 0 when the response is malformed. Nine bytes are
  // one short of a header, and an empty signature leaves Certify without a usable part.
  const Case cases[] = {
      {"secret of 31", [](FakeAttestor& a) { a.secret = Bytes(31, 1); }, "activate:0x00000000", true,
       activate_and_delete, 0},
      {"secret of 33", [](FakeAttestor& a) { a.secret = Bytes(33, 1); }, "activate:0x00000000", true,
       activate_and_delete, 0},
      {"activation refused", [](FakeAttestor& a) { a.secret = TpmStatus{0x00000922}; }, "activate:0x00000922", true,
       activate_and_delete, 0},
      {"keys do not open", [](FakeAttestor& a) { a.platform_opens = false; }, "open_keys:0x8009000d", false,
       {"activate_credential", "open_platform_key"}, 0},
      {"read public not sent", [](FakeAttestor& a) { a.responses = {TpmStatus{0x80284001}}; },
       "read_public:0x80284001", false, read_only, 1},
      {"read public refused", [](FakeAttestor& a) { a.responses = {error_response(0x18B)}; },
       "read_public:0x0000018b", false, read_only, 1},
      {"read public malformed", [](FakeAttestor& a) { a.responses = {Bytes(9, 0)}; }, "read_public:0x00000000", false,
       read_only, 1},
      {"certify not sent", [](FakeAttestor& a) { a.responses = {read_public_ok(), TpmStatus{7}}; },
       "certify:0x00000007", false, both, 1},
      {"certify empty signature", [](FakeAttestor& a) { a.responses = {read_public_ok(), certify_ok(kInfo, {})}; },
       "certify:0x00000000", false, both, 1},
  };
  for (const Case& c : cases) {
    FakeAttestor attestor;
    c.script(attestor);
    // Every case passes a blob, so the later stages are reached only after an activation that
    // succeeded with the default 32-byte secret.
    const Bytes blob = {9};
    Checked<TpmAttestation, TpmEvidenceFailure> got = assemble_tpm_evidence(attestor, ByteView(blob), statement());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(display_tpm_stage(got.failure().failure()), c.want) << c.name;
    EXPECT_EQ(got.failure().activation, c.activation) << c.name;
    EXPECT_EQ(attestor.log, c.calls) << c.name;
    EXPECT_EQ(attestor.releases, c.releases) << c.name;
  }
}

TEST(TpmAssembly, EkCertificatesKeptInOrderDistinctBoundedAndAtMostEight) {
  FakeAttestor attestor;
  // Sizes 10 to 19 with matching fill bytes make ten distinct certificates, each recognisable in
  // the result.
  for (std::uint8_t i = 0; i < 10; ++i) attestor.certificates.push_back(Bytes(10 + i, i));
  attestor.certificates[3] = attestor.certificates[1];        // a duplicate
  attestor.certificates[5] = Bytes(8193, 0xF);                // too large
  // Inserted last, because it shifts the indexes that the two lines above rely on.
  attestor.certificates.insert(attestor.certificates.begin() + 2, Bytes{});  // empty
  Checked<TpmAttestation, TpmEvidenceFailure> got = assemble_tpm_evidence(attestor, std::nullopt, statement());
  ASSERT_TRUE(got.ok());
  // Eleven entries less the empty one, the duplicate and the oversized one leave eight, exactly
  // the limit. If skipped entries counted towards it, the last ones would be missing.
  const std::vector<Bytes> want = {Bytes(10, 0), Bytes(11, 1), Bytes(12, 2), Bytes(14, 4),
                                   Bytes(16, 6), Bytes(17, 7), Bytes(18, 8), Bytes(19, 9)};
  EXPECT_EQ(got->ek_certificates, want);
  // One byte needs two padding characters and two bytes need one, so both forms of padding are
  // covered.
  EXPECT_EQ(base64_encode_each({Bytes{0xFF}, Bytes{1, 2}}), (std::vector<std::string>{"/w==", "AQI="}));
}

// Calls the strict constructor directly, since assemble_tpm_evidence filters certificates first
// and reports only a stage and a code, not these messages.
TEST(TpmAttestationCertified, Messages) {
  // Turns a result into its failure text, where an empty string stands for success.
  const auto certified = [](std::optional<Bytes> secret, std::vector<Bytes> certs, Bytes info, Bytes sig, Bytes key) {
    return std::string(failure_text(tpm_attestation_certified(std::move(secret), std::move(certs), std::move(info),
                                                              std::move(sig), std::move(key))));
  };
  const Bytes one = {1};
  EXPECT_EQ(certified(std::nullopt, {}, one, one, one), "");
  EXPECT_EQ(certified(Bytes(32, 0), {one}, one, one, one), "");
  EXPECT_EQ(certified(Bytes(31, 0), {}, one, one, one), "TPM activation secret must be 32 bytes");
  EXPECT_EQ(certified(std::nullopt, std::vector<Bytes>(9, one), one, one, one), "EK certificates exceed their bounds");
  // A repeat is refused here, although the assembly would drop it and go on.
  EXPECT_EQ(certified(std::nullopt, {one, one}, one, one, one), "EK certificates exceed their bounds");
  EXPECT_EQ(certified(std::nullopt, {Bytes{}}, one, one, one), "EK certificates exceed their bounds");
  EXPECT_EQ(certified(std::nullopt, {}, Bytes{}, one, one), "TPM statement parts exceed their bounds");
  // One byte over 1,024 is already too large for a statement part.
  EXPECT_EQ(certified(std::nullopt, {}, one, Bytes(1025, 0), one), "TPM statement parts exceed their bounds");
  EXPECT_EQ(certified(std::nullopt, {}, one, one, Bytes{}), "TPM statement parts exceed their bounds");
  // A status without parts equals a default TpmAttestation here because `unsupported` is the
  // default status.
  const TpmAttestation none = tpm_attestation_of(TpmAttestationStatus::unsupported);
  EXPECT_EQ(none, TpmAttestation{});
}

}  // namespace
}  // namespace mivo
