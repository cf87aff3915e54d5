/*
 * Checks the stored referral workflow end to end: the exact bytes it is written as, which stored
 * texts are read back, which are refused with which error kind, and which validation rule reports
 * first. The tests start from an empty document or a fully populated valid one, both under the
 * same binding, and change a few members of a copy. Documents go through an in-memory store whose
 * call log and scripted failures show whether the store was reached. The rule behind many checks
 * is that a refused document, binding or write leaves the stored bytes as they were.
 */
#include "mivo/core/referral/workflow.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mivo/testing/host_doubles.h"

namespace mivo {
namespace {

using testing::CallLog;
using testing::MemoryDocumentStore;
using testing::StoreOp;
using K = WorkflowErrorKind;

// Having 43 base64url characters, this is also a well-formed touch token. The tests use it where a
// token must have the right form but not be pending.
const std::string kThumb = "abcdefghijABCDEFGHIJ0123456789-_abcdefghijk";  // 43
// The two tokens differ only in their second character, so kToken1 sorts before kToken2. The order
// of the provenance map in the golden text depends on that.
const std::string kToken1 = "T1cdefghijABCDEFGHIJ0123456789-_abcdefghijk";
const std::string kToken2 = "T2cdefghijABCDEFGHIJ0123456789-_abcdefghijk";
const std::string kCampaign = "cmp_0123456789abcdef0123456789abcdef";
// Reads kThumb while it is being initialised, so it must stay below it: namespace-scope strings in
// one source file are initialised in order of definition.
const WorkflowBinding kBinding{"gen-1", kThumb, "ins_0123456789abcdef0123456789abcdef"};

// The marker keeps a missing document apart from a stored empty one, which the reading table also
// uses.
std::string text_of(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

// Writes raw text straight to the store, past the validation in workflow_store, so malformed
// documents can be planted. A failed ASSERT here returns from this helper only, not from the test
// that called it.
void put(MemoryDocumentStore& store, std::string_view text) {
  ASSERT_TRUE(store.write(kWorkflowDocumentName, as_bytes(text)).ok());
}

// Pads the suffix with zeros to 64 characters after "rte_": route("10") gets 62 zeros and then
// "10". The suffix must not be longer than 64 characters, or the unsigned subtraction wraps round.
SafeRouteDelivery route(std::string id_suffix, std::string name = "open") {
  std::string id = "rte_" + std::string(64 - id_suffix.size(), '0') + id_suffix;
  return SafeRouteDelivery{.delivery_id = std::move(id), .name = std::move(name), .parameters = {{"a", "1"}}};
}

// A valid document with every optional member set at least once. The validation cases break it one
// step at a time, so it has to keep satisfying all the rules: the fallback code equals the staged
// code, and delivered tokens are among the processed ones, which are among the pending ones.
PersistedWorkflow full_document() {
  PersistedWorkflow w = workflow_empty(kBinding);
  w.pending_personal_link_code = "ABCDEFGH";
  w.pending_personal_link_campaign_id = kCampaign;
  w.personal_link_fallback_code = "ABCDEFGH";
  w.pending_touches = {{kToken1, "signature_tag"}, {kToken2, std::nullopt}};
  // Given in reverse token order on purpose of the golden text, which expects the keys sorted,
  // while the processed list below keeps the order it is given in.
  w.personal_link_touch_codes = {{kToken2, "23456789"}, {kToken1, "ABCDEFGH"}};
  w.processed_touch_tokens = {kToken2, kToken1};
  w.delivered_touch_tokens = {kToken1};
  w.pending_code = PersistedCode{"JKLMNPQR", "2024-05-01T10:00:00.120Z", "key-1.~_"};
  w.code_processed = true;
  w.code_delivered = true;
  w.activation_time = "2024-05-01T10:00:01Z";
  w.pending_safe_routes = {route("1"), route("2")};
  // Also out of order: the golden text expects "b" before "z".
  w.pending_safe_routes[1].parameters = {{"z", "9"}, {"b", "2"}};
  return w;
}

// Pins the serialised form byte for byte, member order included. In the empty document unset
// optional members are left out, while empty lists, the empty map and false flags are still
// written.
TEST(Workflow, GoldenBytes) {
  EXPECT_EQ(*workflow_serialize(workflow_empty(kBinding)),
            R"({"schema_version":1,"bootstrap_generation":"gen-1","key_thumbprint":")" + kThumb +
                R"(","installation_id":"ins_0123456789abcdef0123456789abcdef","pending_touches":[],)"
                R"("personal_link_touch_codes":{},"processed_touch_tokens":[],"delivered_touch_tokens":[],)"
                R"("code_processed":false,"code_delivered":false,"pending_safe_routes":[]})");
  const std::string id1 = route("1").delivery_id, id2 = route("2").delivery_id;
  // The second touch has no handoff source, so its object holds the token alone rather than a null
  // member.
  EXPECT_EQ(*workflow_serialize(full_document()),
            R"({"schema_version":1,"bootstrap_generation":"gen-1","key_thumbprint":")" + kThumb +
                R"(","installation_id":"ins_0123456789abcdef0123456789abcdef","pending_personal_link_code":"ABCDEFGH",)"
                R"("pending_personal_link_campaign_id":")" + kCampaign +
                R"(","personal_link_fallback_code":"ABCDEFGH","pending_touches":[{"token":")" + kToken1 +
                R"(","installer_handoff":"signature_tag"},{"token":")" + kToken2 +
                R"("}],"personal_link_touch_codes":{")" + kToken1 + R"(":"ABCDEFGH",")" + kToken2 +
                R"(":"23456789"},"processed_touch_tokens":[")" + kToken2 + R"(",")" + kToken1 +
                R"("],"delivered_touch_tokens":[")" + kToken1 +
                R"("],"pending_code":{"code":"JKLMNPQR","occurred_at":"2024-05-01T10:00:00.120Z","idempotency_key":"key-1.~_"},)"
                R"("code_processed":true,"code_delivered":true,"activation_time":"2024-05-01T10:00:01Z",)"
                R"("pending_safe_routes":[{"delivery_id":")" + id1 + R"(","name":"open","parameters":{"a":"1"}},)"
                R"({"delivery_id":")" + id2 + R"(","name":"open","parameters":{"b":"2","z":"9"}}]})");
}

// A stored text and the error kind that both loading functions must report for it.
struct ReadCase {
  std::string name;
  std::string stored;
  std::optional<K> want;  // none: read (bound)
};

// Each text is a small edit of one valid serialised document, so a refusal comes down to that
// edit. Schema 2 alone counts as newer; 0, -1, 1.0, a quoted 1 and 2147483648, one past the 32-bit
// signed maximum, are unreadable.
TEST(Workflow, ReadingTable) {
  const std::string good = *workflow_serialize(workflow_empty(kBinding));
  const auto with_schema = [&](std::string_view v) {
    std::string t = good;
    t.replace(t.find("1"), 1, v);  // the first "1" is the schema version's
    return t;
  };
  // Replaces the first match only. The text to replace must occur in the document: otherwise find
  // gives npos and replace throws std::out_of_range.
  const auto edited = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Spaces go in before the closing brace until the text is 1,048,577 bytes, one more than 1 MiB.
  // It is still well-formed JSON, so only its length can get it refused.
  std::string huge = good;
  huge.insert(huge.size() - 1, std::string(1'048'577 - good.size(), ' '));
  const ReadCase cases[] = {
      {"version 1", good, std::nullopt},
      {"schema 2", with_schema("2"), K::newer_schema},
      {"schema 0", with_schema("0"), K::unreadable},
      {"schema 1.0", with_schema("1.0"), K::unreadable},
      {"schema -1", with_schema("-1"), K::unreadable},
      {"schema 2147483648", with_schema("2147483648"), K::unreadable},
      {"schema text", with_schema("\"1\""), K::unreadable},
      {"no schema", edited(R"("schema_version":1,)", ""), K::unreadable},
      {"empty file", "", K::unreadable},
      {"array", "[1]", K::unreadable},
      {"trailing content", good + "{}", K::unreadable},
      {"unknown member", edited(R"("code_delivered":false)", R"("code_delivered":false,"x":1)"), K::unreadable},
      {"no code_delivered", edited(R"(,"code_delivered":false)", ""), K::unreadable},
      {"upper-case installation ID", edited("ins_0123456789abcdef", "ins_0123456789ABCDEF"), K::unreadable},
      {"breaks an invariant", edited(R"("code_delivered":false)", R"("code_delivered":true)"), K::unreadable},
      {"1,048,577 bytes", huge, K::unreadable},
      {"optional null", edited(R"("pending_touches")", R"("activation_time":null,"pending_touches")"), std::nullopt},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions get a fresh store with the same text, since they must agree on what is
    // readable.
    for (const bool create : {false, true}) {
      MemoryDocumentStore store;
      put(store, c.stored);
      if (create) {
        // Creating applies to a missing document or one under another binding. An unreadable or
        // newer one must come back as an error and not be replaced by an empty document.
        const auto got = workflow_load_or_create(store, kBinding);
        EXPECT_EQ(got.ok(), !c.want.has_value());
        if (c.want) {
          EXPECT_EQ(got.failure().kind, *c.want);
        }
      } else {
        const auto got = workflow_load(store, kBinding);
        EXPECT_EQ(got.ok(), !c.want.has_value());
        if (c.want) {
          EXPECT_EQ(got.failure().kind, *c.want);
        } else {
          // The result holds an optional, so success alone does not mean that a document was
          // found; the next line unwraps both layers.
          ASSERT_TRUE(got->has_value());
          EXPECT_EQ(**got, workflow_empty(kBinding));
        }
      }
      // Compared with the planted text, not with a fresh serialisation: the "optional null" case
      // loads, yet its null member must stay in the store.
      EXPECT_EQ(text_of(store.document(kWorkflowDocumentName)), c.stored) << "stored bytes changed";
    }
  }
}

// Walks one store through its states in order: nothing stored, a document of another installation,
// then one of ours. Each step relies on what the step before left behind.
TEST(Workflow, NothingStoredAndOtherBinding) {
  auto log = std::make_shared<CallLog>();
  MemoryDocumentStore store(log);
  const auto none = workflow_load(store, kBinding);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  PersistedWorkflow other = full_document();
  // Only the installation ID differs from kBinding, which is enough to make the document not ours.
  // Loading then succeeds with no value and leaves the document in place.
  other.installation_id = "ins_ffffffffffffffffffffffffffffffff";
  ASSERT_TRUE(workflow_store(store, other).ok());
  const std::string other_text = *workflow_serialize(other);
  const auto not_ours = workflow_load(store, kBinding);
  ASSERT_TRUE(not_ours.ok());
  EXPECT_FALSE(not_ours->has_value());
  EXPECT_EQ(text_of(store.document(kWorkflowDocumentName)), other_text);

  // Unlike workflow_load, this replaces the other installation's document with an empty one under
  // our binding.
  const auto created = workflow_load_or_create(store, kBinding);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->binding, kBinding);
  EXPECT_EQ(created->pending_touch_count, 0U);
  EXPECT_FALSE(created->pending_code.has_value());
  EXPECT_EQ(text_of(store.document(kWorkflowDocumentName)), *workflow_serialize(workflow_empty(kBinding)));

  // Bound now: the summary of the stored document, nothing written.
  ASSERT_TRUE(workflow_store(store, full_document()).ok());
  // Drops the entries made by the calls so far, so the count below covers the next call alone.
  log->clear();
  const auto summary = workflow_load_or_create(store, kBinding);
  ASSERT_TRUE(summary.ok());
  // The single entry is the read; a second one would mean that loading a bound document also
  // touched the store again.
  EXPECT_EQ(log->entries().size(), 1U);
  EXPECT_EQ(summary->staged_link_campaign_id, kCampaign);
  EXPECT_TRUE(summary->link_fallback_in_effect);
  EXPECT_EQ(summary->pending_touch_count, 2U);
  EXPECT_EQ(summary->processed_touch_count, 2U);
  EXPECT_EQ(summary->delivered_touch_count, 1U);
  ASSERT_TRUE(summary->pending_code.has_value());
  // 1,714,557,600 seconds is 2024-05-01T10:00:00Z, and the stored fraction .120 becomes
  // 120,000,000 nanoseconds.
  EXPECT_EQ(summary->pending_code->occurred_at, *UtcInstant::make(1'714'557'600, 120'000'000));
  EXPECT_EQ(summary->activation_time, *UtcInstant::make(1'714'557'601, 0));
  EXPECT_EQ(summary->pending_safe_routes, full_document().pending_safe_routes);
}

// Store errors must reach the caller with their kind and code intact, and must not be mistaken for
// a missing document.
TEST(Workflow, StoreFailures) {
  MemoryDocumentStore store;
  store.fail(StoreOp::read, std::string(kWorkflowDocumentName), 0, StoreError{StoreErrorKind::io, 5});
  const auto read = workflow_load(store, kBinding);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.failure(), WorkflowError::store_failed(StoreError{StoreErrorKind::io, 5}));
  // A failed read must stop here too: treating it as "nothing stored" would lead to writing an
  // empty document over one that may exist.
  EXPECT_EQ(workflow_load_or_create(store, kBinding).failure().kind, K::store_failed);

  MemoryDocumentStore writes;
  // Here the read finds nothing and the write of the new empty document fails, so the caller gets
  // the error instead of a summary.
  writes.fail(StoreOp::write, std::string(kWorkflowDocumentName), 0, StoreError{StoreErrorKind::io, 28});
  EXPECT_EQ(workflow_load_or_create(writes, kBinding).failure(),
            WorkflowError::store_failed(StoreError{StoreErrorKind::io, 28}));
  EXPECT_FALSE(writes.document(kWorkflowDocumentName).has_value());
}

// A malformed binding is refused before the store is read or written, which the empty call log
// proves.
TEST(Workflow, BindingCheckedBeforeTheStore) {
  // The plus and slash cases keep the thumbprint at 43 characters, so only the alphabet can refuse
  // them: both belong to standard base64 but not to base64url.
  const struct {
    std::string name;
    WorkflowBinding binding;
    std::string_view want;
  } cases[] = {
      {"129 bytes", {std::string(129, 'g'), kThumb, kBinding.installation_id}, "bootstrap generation is invalid"},
      {"leading space", {" gen", kThumb, kBinding.installation_id}, "bootstrap generation is invalid"},
      {"empty generation", {"", kThumb, kBinding.installation_id}, "bootstrap generation is invalid"},
      {"42 characters", {"gen", kThumb.substr(1), kBinding.installation_id}, "installation key thumbprint is invalid"},
      {"plus", {"gen", "+" + kThumb.substr(1), kBinding.installation_id}, "installation key thumbprint is invalid"},
      {"slash", {"gen", "/" + kThumb.substr(1), kBinding.installation_id}, "installation key thumbprint is invalid"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<CallLog>();
    MemoryDocumentStore store(log);
    const auto got = workflow_load_or_create(store, c.binding);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.failure(), WorkflowError::invalid(Failure{c.want})) << c.name;
    EXPECT_TRUE(log->entries().empty()) << c.name;
  }
  // The longest generation that is accepted, 128 bytes, against the 129 refused above.
  MemoryDocumentStore store;
  EXPECT_TRUE(workflow_load_or_create(store, {std::string(128, 'g'), kThumb, kBinding.installation_id}).ok());
}

// The change is a plain function pointer, so its lambda cannot capture; the cases use only
// namespace-scope constants and helpers.
struct ValidationCase {
  std::string name;
  void (*change)(PersistedWorkflow&);
  std::string_view want;
};

// Several cases break two rules at once to pin which one reports first. A wrong schema wins over a
// bad thumbprint, a 42-character token over its unknown handoff source, and an unknown source over
// a duplicate token. Reordering the checks in the validator changes these messages.
TEST(Workflow, ValidationTable) {
  const ValidationCase cases[] = {
      {"schema 2", [](PersistedWorkflow& w) { w.schema_version = 2; w.key_thumbprint = "x"; },
       "referral workflow schema is unsupported"},
      {"generation, thumbprint", [](PersistedWorkflow& w) { w.bootstrap_generation = "a\tb"; w.key_thumbprint = "x"; },
       "bootstrap generation is invalid"},
      {"thumbprint", [](PersistedWorkflow& w) { w.key_thumbprint += "a"; }, "installation key thumbprint is invalid"},
      {"link code", [](PersistedWorkflow& w) { w.pending_personal_link_code = "ABCDEFGI"; w.pending_touches.clear(); },
       "staged link code is invalid"},
      {"campaign without code", [](PersistedWorkflow& w) { w.pending_personal_link_code.reset(); },
       "staged link campaign must belong to the staged link"},
      {"campaign upper case", [](PersistedWorkflow& w) { w.pending_personal_link_campaign_id = "cmp_0123456789ABCDEF0123456789abcdef"; },
       "staged link campaign must belong to the staged link"},
      {"fallback differs", [](PersistedWorkflow& w) { w.personal_link_fallback_code = "23456789"; },
       "link fallback marker must reference the staged link"},
      {"fallback alone",
       [](PersistedWorkflow& w) { w.pending_personal_link_code.reset(); w.pending_personal_link_campaign_id.reset(); },
       "link fallback marker must reference the staged link"},
      {"nine touches",
       [](PersistedWorkflow& w) {
         // Keeps the two valid touches and adds seven with the malformed token "bad". The count
         // must be checked before the tokens, or the token message would come first.
         w.pending_touches.resize(9, PersistedTouch{"bad"});
         // A duplicate route as well, which must not be reported ahead of the touches.
         w.pending_safe_routes.push_back(w.pending_safe_routes[0]);
       },
       "too many pending referral touches"},
      {"bad token", [](PersistedWorkflow& w) { w.pending_touches[1].token.pop_back(); w.pending_touches[1].installer_handoff = "x"; },
       "installer token must be 43 base64url characters"},
      {"unknown source", [](PersistedWorkflow& w) { w.pending_touches[1] = {kToken1, "somewhere"}; },
       "installer handoff source is unknown"},
      {"duplicate touch", [](PersistedWorkflow& w) { w.pending_touches[1].token = kToken1; },
       "duplicate pending referral touch"},
      {"provenance without touches",
       [](PersistedWorkflow& w) {
         // The three token lists are emptied together so that only the provenance map still refers
         // to touches that are gone.
         w.pending_touches.clear();
         w.processed_touch_tokens.clear();
         w.delivered_touch_tokens.clear();
       },
       "link touch provenance must reference pending touches"},
      {"provenance code", [](PersistedWorkflow& w) { w.personal_link_touch_codes[kToken1] = "abcdefgh"; },
       "link touch provenance must reference pending touches"},
      {"processed not pending", [](PersistedWorkflow& w) { w.processed_touch_tokens.push_back(kThumb); },
       "processed referral touches must be unique and pending"},
      {"processed twice", [](PersistedWorkflow& w) { w.processed_touch_tokens.push_back(kToken1); },
       "processed referral touches must be unique and pending"},
      {"delivered not processed", [](PersistedWorkflow& w) { w.processed_touch_tokens = {kToken2}; },
       "accepted referral touches must be unique and processed"},
      {"delivered twice", [](PersistedWorkflow& w) { w.delivered_touch_tokens.push_back(kToken1); },
       "accepted referral touches must be unique and processed"},
      {"processed without code", [](PersistedWorkflow& w) { w.pending_code.reset(); },
       "processed referral code must remain pending until activation"},
      {"code invalid", [](PersistedWorkflow& w) { w.pending_code->code = "jklmnpqr"; w.activation_time = "x"; },
       "pending referral code is invalid"},
      {"key of 129", [](PersistedWorkflow& w) { w.pending_code->idempotency_key = std::string(129, 'k'); },
       "redemption idempotency key is invalid"},
      {"empty key", [](PersistedWorkflow& w) { w.pending_code->idempotency_key = ""; },
       "redemption idempotency key is invalid"},
      {"key with plus", [](PersistedWorkflow& w) { w.pending_code->idempotency_key = "a+b"; },
       "redemption idempotency key is invalid"},
      {"code time", [](PersistedWorkflow& w) { w.pending_code->occurred_at = "2024-05-01T10:00:00.1Z"; },
       "timestamp is not canonical UTC"},
      {"delivered not processed code", [](PersistedWorkflow& w) { w.code_processed = false; },
       "accepted referral code must also be processed"},
      {"activation time", [](PersistedWorkflow& w) { w.activation_time = "2024-05-01t10:00:01z"; },
       "timestamp is not canonical UTC"},
      {"65 routes",
       [](PersistedWorkflow& w) {
         // The suffixes 0 to 64 give 65 distinct, well-formed IDs, so the count is the only rule
         // broken.
         w.pending_safe_routes.clear();
         for (int i = 0; i < 65; ++i) w.pending_safe_routes.push_back(route(std::to_string(i)));
       },
       "too many pending safe routes"},
      {"duplicate route before a malformed one",
       [](PersistedWorkflow& w) {
         // The duplicate lands at index 2 and the malformed name at index 3; the duplicate is the
         // one reported.
         w.pending_safe_routes.push_back(w.pending_safe_routes[0]);
         w.pending_safe_routes.push_back(route("9", "Bad Name"));
       },
       "duplicate pending safe route"},
      {"malformed route", [](PersistedWorkflow& w) { w.pending_safe_routes[1].delivery_id = "x"; },
       "safe route delivery ID is invalid"},
  };
  // The unchanged document must pass first, or the failures below would prove nothing about their
  // changes.
  ASSERT_TRUE(validate_persisted_workflow(full_document()).ok());
  for (const ValidationCase& c : cases) {
    PersistedWorkflow w = full_document();
    c.change(w);
    EXPECT_EQ(failure_text(validate_persisted_workflow(w)), c.want) << c.name;
    // A document that fails is never written.
    auto log = std::make_shared<CallLog>();
    MemoryDocumentStore store(log);
    // Storing must give the same message as validating directly, wrapped as an invalid-workflow
    // error.
    EXPECT_EQ(workflow_store(store, w).failure(), WorkflowError::invalid(Failure{c.want})) << c.name;
    EXPECT_TRUE(log->entries().empty()) << c.name;
  }
  // The accepted side of the limits: 8 touches, 64 routes and a key of 128 characters. The
  // provenance, processed and delivered entries go because they name the two tokens being
  // replaced.
  PersistedWorkflow edges = full_document();
  edges.pending_touches.clear();
  edges.personal_link_touch_codes.clear();
  edges.processed_touch_tokens.clear();
  edges.delivered_touch_tokens.clear();
  // 42 letters and a last one running from "a" to "h" make eight distinct tokens of 43 characters.
  for (int i = 0; i < 8; ++i) edges.pending_touches.push_back({std::string(42, 'a') + static_cast<char>('a' + i)});
  edges.pending_safe_routes.clear();
  for (int i = 0; i < 64; ++i) edges.pending_safe_routes.push_back(route(std::to_string(i)));
  edges.pending_code->idempotency_key = std::string(128, '~');
  EXPECT_TRUE(validate_persisted_workflow(edges).ok()) << failure_text(validate_persisted_workflow(edges));
}

std::optional<std::string> no_text(const PersistedWorkflow&) { return std::nullopt; }
std::optional<std::string> exactly_limit(const PersistedWorkflow&) { return std::string(kWorkflowDocumentLimit, ' '); }
std::optional<std::string> above_limit(const PersistedWorkflow&) { return std::string(kWorkflowDocumentLimit + 1, ' '); }

// Reaches the two failures that follow validation, no text and too much text, by swapping the
// serialiser while the document itself stays valid.
TEST(Workflow, SerialisingSeamAndSizeBound) {
  MemoryDocumentStore store;
  ASSERT_TRUE(workflow_store(store, full_document()).ok());
  const std::string before = text_of(store.document(kWorkflowDocumentName));
  EXPECT_EQ(workflow_store_with(store, workflow_empty(kBinding), &no_text).failure(),
            WorkflowError::invalid(Failure{"referral workflow does not serialize"}));
  EXPECT_EQ(workflow_store_with(store, workflow_empty(kBinding), &above_limit).failure(),
            WorkflowError::invalid(Failure{"referral workflow exceeds its size bound"}));
  // Both refusals must come before the write, so the earlier document is still there byte for
  // byte.
  EXPECT_EQ(text_of(store.document(kWorkflowDocumentName)), before);
  // The bound is inclusive. The text is nothing but spaces, so this also shows that the output is
  // not parsed again before it is written.
  EXPECT_TRUE(workflow_store_with(store, workflow_empty(kBinding), &exactly_limit).ok());
  EXPECT_EQ(store.document(kWorkflowDocumentName)->size(), kWorkflowDocumentLimit);
}

TEST(Workflow, RoundTripAndListOperations) {
  MemoryDocumentStore store;
  ASSERT_TRUE(workflow_store(store, full_document()).ok());
  const auto back = workflow_load(store, kBinding);
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(**back, full_document());
  // Serialising what was loaded gives the stored bytes again, so a load followed by a store does
  // not alter the document.
  EXPECT_EQ(*workflow_serialize(**back), text_of(store.document(kWorkflowDocumentName)));

  // The ID of route("1") occurs twice and both entries must go, with the others keeping their
  // order; an unknown ID removes nothing.
  std::vector<SafeRouteDelivery> routes = {route("1"), route("2"), route("1"), route("3")};
  remove_safe_routes_by_id(routes, route("1").delivery_id);
  EXPECT_EQ(routes, (std::vector<SafeRouteDelivery>{route("2"), route("3")}));
  remove_safe_routes_by_id(routes, "rte_unknown");
  EXPECT_EQ(routes.size(), 2U);

  std::vector<PersistedTouch> touches = {{kToken1}, {kToken2}, {kThumb}};
  // Drops the touches whose token is in the set and keeps the rest, so only kToken2 is left.
  retain_not_in_set(touches, {kToken1, kThumb});
  EXPECT_EQ(touches, (std::vector<PersistedTouch>{{kToken2}}));
}

}  // namespace
}  // namespace mivo
