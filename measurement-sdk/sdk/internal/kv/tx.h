// One transaction of the store. A read-write transaction changes pages only in
// memory; Commit rebalances and writes every changed page to free space, then
// the freelist, syncs, and only then writes and syncs the new meta page.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "measurement-sdk/sdk/internal/kv/bucket.h"
#include "measurement-sdk/sdk/internal/kv/freelist.h"
#include "measurement-sdk/sdk/internal/kv/meta.h"
#include "measurement-sdk/sdk/internal/kv/node.h"

namespace norvale::msdk::kv {

class DB;

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool writable() const { return writable_; }

  // The named bucket; nullptr when there is none. The pointer lives as long as
  // the transaction.
  Result<Bucket*> GetBucket(std::string_view name);
  Result<Bucket*> CreateBucket(std::string_view name);
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Deletes the bucket and frees its pages; a new bucket of that name starts
  // its sequence from zero.
  Error DeleteBucket(std::string_view name);
  // Visits every top-level bucket in name order.
  Error ForEachBucket(const std::function<Error(std::string_view name, Bucket& bucket)>& fn);

  // Writes the changes durably; the transaction ends either way.
  Error Commit();
  // Drops the changes and ends the transaction; harmless when already ended.
  void Rollback();

 private:
  friend class DB;
  friend class Bucket;
  friend class Cursor;

  struct Entry {
    std::string key;
    PageId pgid;
  };

  Tx(DB& db, std::unique_lock<std::mutex> lock, bool writable);

  Error CheckOpen() const;
  Error CheckWritable() const;

  // Reads and validates the tree page `id` as a child of `parent`.
  Result<Node*> Load(PageId id, Node* parent);
  // The loaded child `i` of a branch.
  Result<Node*> Child(Node* branch, std::size_t i);
  Node* NewNode(bool leaf, Node* parent);
  // Decodes an inline bucket's embedded page.
  Result<Node*> LoadInline(std::string_view page);
  // Adds the node's pages to those this transaction freed.
  void Free(Node* node);
  void FreeSpan(PageId id, std::uint32_t overflow);
  // Frees every page of a bucket's tree.
  Error FreeTree(Bucket& bucket);
  Result<PageId> Allocate(std::uint64_t pages);

  Result<Bucket*> OpenBucket(std::string_view name, std::string_view header);

  Error CommitBucket(Bucket& bucket);
  Error Rebalance(Node* node);
  Error CollapseRoot(Bucket& bucket);
  Result<std::vector<Entry>> Spill(Node* node);
  // Writes the bucket's tree and returns its new root page.
  Result<PageId> SpillRoot(Bucket& bucket);
  Error WriteAll();
  void End();

  DB* db_;
  std::unique_lock<std::mutex> lock_;
  bool writable_;
  bool done_ = false;
  Meta meta_;               // the committed meta; pgid grows as pages are allocated
  FreePages avail_;         // free when the transaction began, less what it took
  std::vector<PageId> freed_;  // freed here; never reused by this transaction
  std::vector<std::unique_ptr<Node>> nodes_;
  std::unordered_set<PageId> loaded_;  // every page of every span read
  std::unique_ptr<Bucket> root_;
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> buckets_;
  std::vector<std::unique_ptr<Bucket>> deleted_;
  std::map<PageId, std::vector<std::uint8_t>> writes_;
};

}  // namespace norvale::msdk::kv
