/*
 * Answers lookups from one script shared by a TLS and a plain test server. Serve ties a path to
 * Answer, which checks the query and picks the scripted answer under mu_, then writes it with the
 * lock released, so a slow answer does not hold up other requests or the accessors. The servers
 * keep the requests; refusals are kept here.
 */
#include "testing/lookup/provider_fixtures.h"

#include <utility>

namespace norvale::testing {

std::unique_ptr<LookupProviderFixture> LookupProviderFixture::Start(Kind kind) {
  return std::unique_ptr<LookupProviderFixture>(new LookupProviderFixture(kind));
}

LookupProviderFixture::LookupProviderFixture(Kind kind)
    : kind_(kind),
      tls_(TestServer::Start(TestServerOptions{.tls = true})),
      plain_(TestServer::Start(TestServerOptions{.tls = false})),
      release_(std::make_shared<Gate>()) {}

LookupProviderFixture::~LookupProviderFixture() {
  // The handlers use this object, and mu_ and the script would be destroyed before the servers, so
  // both servers have to be stopped here. Opening the gate first releases the slow answers.
  release_->Open();
  tls_->Stop();
  plain_->Stop();
}

void LookupProviderFixture::Serve(const std::string& path) {
  Handler handler = [this](const RecordedRequest& request, ResponseWriter& writer) { Answer(request, writer); };
  tls_->Handle(path, handler);
  // For kind two the plain server gets no handler, so it records the request and answers 404.
  if (kind_ == Kind::one) plain_->Handle(path, handler);
}

void LookupProviderFixture::Script(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mu_);
  script_ = std::move(answers);
  answered_ = 0;
}

bool LookupProviderFixture::QueryAllowed(const std::string& query) const {
  if (kind_ == Kind::one) return query == kProviderOneQuery;
  if (!query.starts_with("q=")) return false;
  const std::size_t amp = query.find('&');
  if (amp == std::string::npos) return true;
  return query.compare(amp, 5, "&key=") == 0 && query.find('&', amp + 1) == std::string::npos;
}

void LookupProviderFixture::Answer(const RecordedRequest& request, ResponseWriter& writer) {
  ScriptedAnswer answer = ScriptedAnswer::Status(500, "no script");
  {
    std::lock_guard lock(mu_);
    if (!QueryAllowed(request.query)) {
      // A refused query leaves answered_ alone, so the next allowed request still gets the answer
      // that was due.
      violations_.push_back("query: " + request.query);
      answer = ScriptedAnswer::Status(400, "unexpected query");
    } else if (!script_.empty()) {
      answer = script_[std::min(answered_, script_.size() - 1)];
      ++answered_;
    }
  }
  switch (answer.kind) {
    case ScriptedAnswer::Kind::reply:
      writer.WriteHead(answer.status, {{"Content-Type", "application/json"}}, answer.body.size());
      writer.Write(answer.body);
      break;
    case ScriptedAnswer::Kind::slow:
      writer.WaitFor(*release_);
      writer.WriteRaw("");
      break;
    case ScriptedAnswer::Kind::reset:
      writer.WriteRaw("");
      break;
  }
}

std::string LookupProviderFixture::HttpsEndpoint(std::string_view base) const {
  return tls_->Origin() + std::string(base);
}

std::string LookupProviderFixture::HttpEndpoint(std::string_view base) const {
  return plain_->Origin() + std::string(base);
}

const std::string& LookupProviderFixture::ca_pem() const { return tls_->ca_pem(); }

std::vector<RecordedRequest> LookupProviderFixture::HttpsRequests() const { return tls_->Requests(); }
std::vector<RecordedRequest> LookupProviderFixture::HttpRequests() const { return plain_->Requests(); }

std::vector<std::string> LookupProviderFixture::Violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}

}  // namespace norvale::testing
