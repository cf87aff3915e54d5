// The contracts of the host interfaces, run against each double and its real
// counterpart, so that a test written on a double means the same on the
// machine: the document store, the secret protector, crypto and the clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "mivo/testing/host_doubles.h"
#include "mivo/windows/document_store.h"
#include "mivo/windows/linux_clock.h"
#include "mivo/windows/openssl_crypto.h"
#include "mivo/windows/user_protector.h"

namespace mivo::testing {
namespace {

namespace fs = std::filesystem;

// A new directory for each test, removed with its contents when the fixture goes away, so that
// files left by one test cannot reach another.
struct TempFolder {
  std::string path;
  TempFolder() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "mivo-contract-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One implementation under contract: a label and a factory. The factory runs once per test, so
// each test starts with an object of its own, and a double that needs no disk ignores the folder.
template <class T>
struct Subject {
  std::string name;
  // Builds the object; the folder lives as long as the test.
  std::function<std::shared_ptr<const T>(const TempFolder&)> make;
};

// Gives the test the subject's label in place of an index, so a failure shows which implementation
// broke. Labels must be unique within a suite and use only letters, digits and underscores, as
// gtest requires of parameter names.
template <class T>
std::string subject_name(const ::testing::TestParamInfo<Subject<T>>& info) {
  return info.param.name;
}

// --- document store ----------------------------------------------------------

class StoreContract : public ::testing::TestWithParam<Subject<DocumentStore>> {
 protected:
  // Declared before the store because members are built in order and destroyed in reverse: the
  // factory needs an existing folder, and the store must let go of it before it is removed. The
  // other fixtures follow the same order.
  TempFolder folder;
  std::shared_ptr<const DocumentStore> store = GetParam().make(folder);
};

// Walks one document through its whole life. Absence is a successful read holding no value, not an
// error, and removing an absent document succeeds too, so callers need no existence check first.
TEST_P(StoreContract, AbsentWrittenReplacedDeleted) {
  Checked<std::optional<Bytes>, StoreError> never = store->read("customer_user", 100);
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE(never->has_value());
  EXPECT_TRUE(store->remove("customer_user").ok());
  ASSERT_TRUE(store->write("customer_user", bytes_of("one")).ok());
  ASSERT_TRUE(store->write("customer_user", bytes_of("two")).ok());
  // Two stars: the first takes the value out of Checked, the second out of the optional. The
  // second write must replace the first one whole, not append to it.
  EXPECT_EQ(**store->read("customer_user", 100), bytes_of("two"));
  ASSERT_TRUE(store->write("empty_doc", {}).ok());
  // An empty document differs from an absent one: the optional is set and holds zero bytes. A
  // limit of 0 still admits it, since zero bytes do not exceed it.
  EXPECT_EQ(**store->read("empty_doc", 0), Bytes{});
  ASSERT_TRUE(store->remove("customer_user").ok());
  EXPECT_FALSE(store->read("customer_user", 100)->has_value());
}

// Two separate limits are checked at their edges. The reader's limit is inclusive and applies per
// call: 16,384 bytes pass a limit of 16,384 and 16,385 do not, although writing them was fine. The
// writer's limit is kMaxDocumentBytes, also inclusive.
TEST_P(StoreContract, LimitsAtNAndNPlusOne) {
  ASSERT_TRUE(store->write("a", Bytes(16'384, 'x')).ok());
  EXPECT_TRUE(store->read("a", 16'384).ok());
  ASSERT_TRUE(store->write("b", Bytes(16'385, 'x')).ok());
  Checked<std::optional<Bytes>, StoreError> big = store->read("b", 16'384);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.failure().kind, StoreErrorKind::document_too_large);
  EXPECT_TRUE(store->write("c", Bytes(kMaxDocumentBytes, 'x')).ok());
  Checked<void, StoreError> over = store->write("d", Bytes(kMaxDocumentBytes + 1, 'x'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.failure().kind, StoreErrorKind::document_too_large);
  // A refused write must leave nothing behind, not even a truncated document. The read limit is
  // one above the maximum so that an oversized leftover would show up as a value here.
  EXPECT_FALSE(store->read("d", kMaxDocumentBytes + 1)->has_value());
}

// The rejected names cover an upper-case letter, a leading digit, a hyphen, the empty name, 65
// characters, a dot and a leading underscore. Underscores further in are fine, as customer_user
// shows, and 64 characters is the longest name accepted.
TEST_P(StoreContract, NameRuleForAllThreeOperations) {
  for (const std::string& bad : std::vector<std::string>{"Identity", "1a", "a-b", "", std::string(65, 'a'), "a.b", "_a"}) {
    // Adds the name to any failure message, since the assertions in the loop look the same for
    // every entry.
    SCOPED_TRACE(bad);
    EXPECT_EQ(store->read(bad, 10).failure().kind, StoreErrorKind::invalid_name);
    EXPECT_EQ(store->write(bad, bytes_of("x")).failure().kind, StoreErrorKind::invalid_name);
    EXPECT_EQ(store->remove(bad).failure().kind, StoreErrorKind::invalid_name);
  }
  const std::string longest(64, 'z');
  ASSERT_TRUE(store->write(longest, bytes_of("x")).ok());
  EXPECT_EQ(**store->read(longest, 1), bytes_of("x"));
}

// Gives the file store, which works on a directory descriptor, an owner for that descriptor, so
// the factory can return one self-contained object. The operations forward unchanged.
class FileStoreHolder final : public DocumentStore {
 public:
  explicit FileStoreHolder(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), store_(fd_) {}
  ~FileStoreHolder() override { ::close(fd_); }
  Checked<std::optional<Bytes>, StoreError> read(std::string_view n, std::uint64_t m) const override {
    return store_.read(n, m);
  }
  Checked<void, StoreError> write(std::string_view n, ByteView b) const override { return store_.write(n, b); }
  Checked<void, StoreError> remove(std::string_view n) const override { return store_.remove(n); }

 private:
  // Must stay ahead of store_: members are initialised in declaration order, and store_ is
  // constructed from this descriptor.
  int fd_;
  windows::FileDocumentStore store_;
};

INSTANTIATE_TEST_SUITE_P(
    Host, StoreContract,
    ::testing::Values(
        Subject<DocumentStore>{"memory", [](const TempFolder&) { return std::make_shared<MemoryDocumentStore>(); }},
        Subject<DocumentStore>{"files",
                               [](const TempFolder& f) { return std::make_shared<FileStoreHolder>(f.path); }}),
    subject_name<DocumentStore>);

// --- secret protector ---------------------------------------------------------

class ProtectorContract : public ::testing::TestWithParam<Subject<SecretProtector>> {
 protected:
  TempFolder folder;
  std::shared_ptr<const SecretProtector> protector = GetParam().make(folder);
};

// Entropy given to protect must be given again, byte for byte, to unprotect. Wrong entropy,
// missing entropy, entropy added to a blob made without it, and bytes that were never a blob all
// yield the same secret_unreadable.
TEST_P(ProtectorContract, RoundTripAndEntropyBinding) {
  // Both subjects must report this name, the double included, so code that records or compares the
  // name behaves alike on either.
  EXPECT_EQ(protector->name(), "dpapi_user");
  const Bytes blob = *protector->protect(bytes_of("code"), bytes_of("e1"));
  EXPECT_EQ(*protector->unprotect(blob, bytes_of("e1")), bytes_of("code"));
  const Bytes unbound = *protector->protect(bytes_of("code"), {});
  EXPECT_EQ(*protector->unprotect(unbound, {}), bytes_of("code"));
  EXPECT_EQ(protector->unprotect(blob, bytes_of("e2")).failure(), SecretError::secret_unreadable);
  EXPECT_EQ(protector->unprotect(blob, {}).failure(), SecretError::secret_unreadable);
  EXPECT_EQ(protector->unprotect(unbound, bytes_of("e1")).failure(), SecretError::secret_unreadable);
  EXPECT_EQ(protector->unprotect(bytes_of("not a blob"), {}).failure(), SecretError::secret_unreadable);
}

INSTANTIATE_TEST_SUITE_P(
    Host, ProtectorContract,
    ::testing::Values(Subject<SecretProtector>{"entropy_bound",
                                               [](const TempFolder&) { return std::make_shared<EntropyBoundProtector>(); }},
                      Subject<SecretProtector>{"dpapi_user",
                                               [](const TempFolder& f) {
                                                 return std::make_shared<windows::UserSecretProtector>(f.path + "/keys");
                                               }}),
    subject_name<SecretProtector>);

// --- crypto ------------------------------------------------------------------------

class CryptoContract : public ::testing::TestWithParam<Subject<HostCrypto>> {
 protected:
  TempFolder folder;
  std::shared_ptr<const HostCrypto> crypto = GetParam().make(folder);
};

// The key and signature come from the in-memory provider for both subjects, so each must accept
// the same layout: x then y for the point, and 64 raw bytes for the signature.
TEST_P(CryptoContract, DigestPointAndSignatureChecks) {
  const Sha256Digest abc = crypto->sha256(bytes_of("abc"));
  // The first and last bytes of the published SHA-256 digest of "abc", enough to catch a wrong
  // algorithm or a reversed digest.
  EXPECT_EQ(abc[0], 0xba);
  EXPECT_EQ(abc[31], 0xad);
  MemoryKeyProvider keys;
  const OpenedInstallationKey key = *keys.create_key();
  const P256Bytes point = *key.key->public_key();
  const P256Bytes signature = *key.key->sign(bytes_of("message"));
  EXPECT_TRUE(crypto->p256_public_key_is_valid(std::span<const std::uint8_t, 32>(point.data(), 32),
                                               std::span<const std::uint8_t, 32>(point.data() + 32, 32)));
  const std::array<std::uint8_t, 32> zero{};
  // The point (0, 0) is not on P-256: with x = 0 the curve equation leaves its non-zero constant
  // b, which y = 0 cannot match.
  EXPECT_FALSE(crypto->p256_public_key_is_valid(zero, zero));
  EXPECT_TRUE(crypto->es256_verify(point, bytes_of("message"), signature));
  // One changed letter in the message must be enough to fail verification.
  EXPECT_FALSE(crypto->es256_verify(point, bytes_of("messagE"), signature));
  std::array<std::uint8_t, 64> zero_point{};
  EXPECT_FALSE(crypto->es256_verify(zero_point, bytes_of("message"), signature));
}

// Two calls on the same object must differ, even for the seeded double, so its stream has to move
// on between calls. With 100 random bytes an accidental match is not a practical concern.
TEST_P(CryptoContract, RandomFillsTheWholeBufferAndDoesNotRepeat) {
  std::array<std::uint8_t, 100> a{}, b{};
  crypto->fill_random(a);
  crypto->fill_random(b);
  EXPECT_NE(a, b);
  // The tail too: 32 zero bytes in a row would be a buffer left unfilled.
  EXPECT_NE(std::count(a.end() - 32, a.end(), 0), 32);
}

INSTANTIATE_TEST_SUITE_P(
    Host, CryptoContract,
    ::testing::Values(Subject<HostCrypto>{"seeded", [](const TempFolder&) { return std::make_shared<SeededCrypto>(7); }},
                      Subject<HostCrypto>{"openssl",
                                          [](const TempFolder&) { return windows::builtin_host_crypto(); }}),
    subject_name<HostCrypto>);

// --- clock ----------------------------------------------------------------------------

class ClockContract : public ::testing::TestWithParam<Subject<HostClock>> {
 protected:
  TempFolder folder;
  std::shared_ptr<const HostClock> clock = GetParam().make(folder);
};

// Two readings in a row may be equal, since a millisecond can hold both, so the monotonic check
// allows equality. The boot id must match because nothing restarted in between.
TEST_P(ClockContract, ReadingsKeepTheirBootAndNeverGoBack) {
  const ClockReading first = clock->now();
  const ClockReading second = clock->now();
  EXPECT_GE(second.monotonic_ms, first.monotonic_ms);
  EXPECT_EQ(second.boot_id, first.boot_id);
  // Catches a wall clock left at zero or given in seconds, which would be about a thousand times
  // too small.
  EXPECT_GT(first.wall_ms, 1'600'000'000'000u);
}

INSTANTIATE_TEST_SUITE_P(
    Host, ClockContract,
    ::testing::Values(Subject<HostClock>{"scripted",
                                         [](const TempFolder&) { return std::make_shared<ScriptedHostClock>(); }},
                      Subject<HostClock>{"linux",
                                         [](const TempFolder&) {
                                           return std::make_shared<windows::LinuxHostClock>(std::string("3"));
                                         }}),
    subject_name<HostClock>);

// --- the doubles' own seams ------------------------------------------------------------

TEST(HostDoubles, OneCallLogAcrossInterfaces) {
  auto log = std::make_shared<CallLog>();
  MemoryDocumentStore store(log);
  EntropyBoundProtector protector(log);
  MemoryKeyProvider keys(KeyStorageKind::software, log);
  ScriptedHostClock clock({}, log);
  ASSERT_TRUE(keys.create_key().ok());
  (void)protector.protect(bytes_of("x"), {});
  ASSERT_TRUE(store.write("privacy_support_code", bytes_of("{}")).ok());
  (void)clock.now();
  // Creating a key logs two entries, key.create and then key.open, so five entries come from four
  // calls. Store entries also carry the document name.
  const std::vector<std::string> want{"key.create", "key.open", "protector.protect", "store.write privacy_support_code",
                                      "clock.now"};
  EXPECT_EQ(log->entries(), want);
}

// A planned failure is matched on operation, document name and call number. The 2 hits only the
// second write of customer_user, so the first and third succeed, while 0 hits each read of
// paid_evidence.
TEST(HostDoubles, StoreFailsByOperationNameAndCall) {
  MemoryDocumentStore store;
  const StoreError denied{.kind = StoreErrorKind::io, .io_code = 13};
  store.fail(StoreOp::write, "customer_user", 2, denied);
  store.fail(StoreOp::read, "paid_evidence", 0, denied);
  ASSERT_TRUE(store.write("customer_user", bytes_of("1")).ok());
  EXPECT_EQ(store.write("customer_user", bytes_of("2")).failure(), denied);
  // The failed write must keep the earlier content, as "1" is still there and not "2".
  EXPECT_EQ(*store.document("customer_user"), bytes_of("1"));
  ASSERT_TRUE(store.write("customer_user", bytes_of("3")).ok());
  ASSERT_TRUE(store.write("referral_state", bytes_of("x")).ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(store.read("paid_evidence", 10).failure(), denied);
}

// The monotonic part runs 100 + 10 + 5 = 115, untouched by setting the wall clock to 1,000. A
// reboot then replaces the boot id and restarts the monotonic part at 2, while the wall clock
// stays put.
TEST(HostDoubles, ClockPartsMoveApart) {
  ScriptedHostClock clock({std::string("4"), 5'000, 100});
  clock.advance(10);
  clock.set_wall(1'000);  // the wall clock set back
  clock.advance_monotonic(5);
  EXPECT_EQ(clock.now(), (ClockReading{std::string("4"), 1'000, 115}));
  clock.reboot(std::nullopt, 2);
  EXPECT_EQ(clock.now(), (ClockReading{std::nullopt, 1'000, 2}));
}

// Each call uses a new object, so equal output depends on the seed alone: seed 1 twice gives the
// same 40 bytes, and seed 2 gives others.
TEST(HostDoubles, SeededRandomRepeatsPerSeed) {
  std::array<std::uint8_t, 40> a{}, b{}, c{};
  SeededCrypto(1).fill_random(a);
  SeededCrypto(1).fill_random(b);
  SeededCrypto(2).fill_random(c);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// A key handle obtained earlier stays usable as an object after the stored key is deleted, but
// signing through it reports key_not_found, the same error as opening before any key exists.
TEST(HostDoubles, KeyDeletedBehindTheKeysBackSignsNotFound) {
  MemoryKeyProvider keys(KeyStorageKind::tpm);
  EXPECT_EQ(keys.open_key().failure(), KeyError::key_not_found);
  const OpenedInstallationKey key = *keys.create_key();
  EXPECT_EQ(key.storage, KeyStorageKind::tpm);
  EXPECT_EQ(key.provider_name, "Microsoft Platform Crypto Provider");
  ASSERT_TRUE(keys.delete_key().ok());
  EXPECT_EQ(key.key->sign(bytes_of("m")).failure(), KeyError::key_not_found);
  // The planned failure is used up by one call, so the second create succeeds.
  keys.fail_next(KeyOp::create, KeyError::key_failure);
  EXPECT_EQ(keys.create_key().failure(), KeyError::key_failure);
  EXPECT_TRUE(keys.create_key().ok());
}

TEST(HostDoubles, ScriptedPlatformLendsItsAttestorAndTransport) {
  auto log = std::make_shared<CallLog>();
  AttestorScript script;
  script.manufacturer = 0x49424D00;
  script.platform_key = [log]() -> Checked<std::unique_ptr<TpmPlatformKey>, TpmStatus> {
    // Replies are handed out in order, one per submitted command whatever its content: first two
    // bytes, then a status failure.
    std::vector<Checked<Bytes, TpmStatus>> responses{Bytes{0x80, 0x01}, TpmStatus{0x101}};
    return std::unique_ptr<TpmPlatformKey>(
        std::make_unique<ScriptedPlatformKey>(TpmKeyReference{{}, 0x80000001}, TpmKeyReference{{}, 0x80000002},
                                              std::move(responses), log));
  };
  // The test keeps its own pointer to the transport it lends to the platform, so it can count the
  // requests that arrived through lookup_transport.
  auto transport = std::make_shared<RecordingTransport>(
      [](const HttpRequest&) -> TransportResult { return HttpResponse{.status = 200, .headers = {}, .body = {}}; },
      log);
  ScriptedPlatform platform(
      [](std::string_view, std::uint16_t) { return std::optional<RouteInterface>(RouteInterface{"eth0", 6, 0}); }, {},
      std::make_shared<ScriptedAttestor>(std::move(script), log), transport, log);
  EXPECT_EQ(platform.route_interface("example.test", 443)->description, "eth0");
  EXPECT_EQ(platform.tpm().manufacturer_id(), 0x49424D00u);
  auto key = platform.tpm().open_platform_key();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ((*key)->submit_command(Bytes{1}).value(), (Bytes{0x80, 0x01}));
  EXPECT_EQ((*key)->submit_command(Bytes{2}).failure(), TpmStatus{0x101});
  const HttpRequest request = *http_request_new(HttpMethod::get, "https://lookup.test/ip", {}, {});
  (void)platform.lookup_transport().send(request);
  EXPECT_EQ(transport->requests().size(), 1u);
  // The platform.tpm entry appears twice because each access through the platform is logged,
  // followed by the call made on the attestor it returned.
  const std::vector<std::string> want{"platform.route_interface example.test:443",
                                      "platform.tpm",
                                      "tpm.manufacturer_id",
                                      "platform.tpm",
                                      "tpm.open_platform_key",
                                      "platform_key.submit_command",
                                      "platform_key.submit_command",
                                      "platform.lookup_transport",
                                      "transport.send GET https://lookup.test/ip"};
  EXPECT_EQ(log->entries(), want);
}

}  // namespace
}  // namespace mivo::testing
