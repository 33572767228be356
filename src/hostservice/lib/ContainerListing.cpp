/*
 * Container lists are sent as tags, with the full record added only where the receiver does not
 * hold that tag. The encoder remembers the last snapshot and tag per container id, and the cache
 * remembers records by tag. A caller takes held(), builds the request from that table and passes
 * the same table to decode(), which stores the next one.
 */
#include "ContainerListing.hpp"

#include <hostservice/Error.hpp>
#include <hostservice/oci/Digest.hpp>

#include <unordered_set>

namespace hostservice::wire {

using json = nlohmann::json;

json ContainerListEncoder::encode(std::vector<ContainerSnapshot> snapshots, const json& request) {
  json reply = json::object();
  auto known = request.find("known");
  // An empty array still gets the tagged form, with each record included; only a missing or
  // non-array "known" gets the plain list.
  if (known == request.end() || !known->is_array()) {
    reply["containers"] = snapshots;
    return reply;
  }
  std::unordered_set<std::string> held;
  for (const auto& tag : *known)
    if (tag.is_string()) held.insert(tag.get<std::string>());
  std::lock_guard lock(mutex_);
  std::unordered_map<std::string, Listed> listed;
  json entries = json::array();
  for (auto& snapshot : snapshots) {
    json entry = json::object();
    std::string tag;
    // An unchanged snapshot reuses its tag, which saves the hashing, and is encoded only if the
    // receiver lacks it.
    if (auto last = listed_.find(snapshot.configuration.id);
        last != listed_.end() && sameEncoding(last->second.snapshot, snapshot)) {
      tag = last->second.tag;
      if (!held.count(tag)) entry["record"] = snapshot;
    } else {
      json record = snapshot;
      // The tag is a digest of the content, so a changed container gets a new one. Invalid UTF-8
      // is replaced because dump would otherwise throw.
      tag = oci::sha256Digest(record.dump(-1, ' ', false, json::error_handler_t::replace));
      if (!held.count(tag)) entry["record"] = std::move(record);
    }
    entry["tag"] = tag;
    entries.push_back(std::move(entry));
    // Copied out first, since the snapshot is moved from in the same call that needs the id.
    auto id = snapshot.configuration.id;
    listed.insert_or_assign(std::move(id), Listed{std::move(snapshot), std::move(tag)});
  }
  // Replacing the whole table drops containers that are no longer listed.
  listed_ = std::move(listed);
  reply["entries"] = std::move(entries);
  return reply;
}

// Returns a copy, so another thread's decode() cannot take away records that this caller has
// already named as known.
ContainerListCache::Table ContainerListCache::held() const {
  std::lock_guard lock(mutex_);
  return table_;
}

json ContainerListCache::request(const Table& held) {
  json known = json::array();
  for (const auto& [tag, _] : held) known.push_back(tag);
  json body = json::object();
  body["known"] = std::move(known);
  return body;
}

std::vector<ContainerSnapshot> ContainerListCache::decode(json& reply, const Table& held) {
  if (auto plain = reply.find("containers"); plain != reply.end()) return plain->get<std::vector<ContainerSnapshot>>();
  Table next;
  std::vector<ContainerSnapshot> out;
  const auto& entries = reply.at("entries");
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    const auto& tag = entry.at("tag").get_ref<const std::string&>();
    std::shared_ptr<const ContainerSnapshot> record;
    if (auto encoded = entry.find("record"); encoded != entry.end()) {
      record = std::make_shared<const ContainerSnapshot>(encoded->get<ContainerSnapshot>());
    } else if (auto found = held.find(tag); found != held.end()) {
      record = found->second;
    } else {
      throw HostError(ErrorCode::invalidArgument, "container list names a record that was not sent: " + tag);
    }
    out.push_back(*record);
    next.emplace(tag, std::move(record));
  }
  std::lock_guard lock(mutex_);
  // Reached only when each entry was resolved; a throw above leaves the earlier table in place.
  table_ = std::move(next);
  return out;
}

}  // namespace hostservice::wire
