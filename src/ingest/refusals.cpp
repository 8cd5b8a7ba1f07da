// Refused changes. A record call that the drive did not answer in time is refused to the user,
// but the call goes on in the drive and may land at any later time: a job folder made, a job.json
// or a dismissal written. What the user was told decides, so it is kept where no drive can hold
// it up, on the local disk (one file a job), until the drive has been made to say it again: at
// the next start before the job's folder is read, and at a catch-up once no call is left behind.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/drive.h"
#include "base/fs.h"
#include "ingest/manager.h"

namespace dovira::ingest {

namespace {

std::string localName(const std::string& jobID) { return jobID + ".json"; }

bool isENOENT(const dovira::Error& e) {
  const fs::PathError* pe = as<fs::PathError>(e);
  return pe && pe->errnum == ENOENT;
}

}  // namespace

void Manager::loadRefusals() {
  if (cfg_.Local.empty()) return;
  auto dir = fs::Dir::open(cfg_.Local);
  if (!dir) return;
  auto names = dir->list();
  if (!names) return;
  for (const auto& n : *names) {
    if (n.size() != 26 + 5 || n.substr(26) != ".json" || !validID(n.substr(0, 26))) continue;
    const std::string id = n.substr(0, 26);
    auto text = dir->readFile(n, kMaxManifestBytes + 4096);
    if (!text) continue;
    auto v = json::read(*text);
    const json::Value* version = v && v->is_object() ? json::field(*v, "Version") : nullptr;
    const json::Value* job = v && v->is_object() ? json::field(*v, "JobID") : nullptr;
    const json::Value* present = v && v->is_object() ? json::field(*v, "Present") : nullptr;
    const json::Value* record = v && v->is_object() ? json::field(*v, "Record") : nullptr;
    const json::Value* dismissed = v && v->is_object() ? json::field(*v, "Dismissed") : nullptr;
    const bool valid = version && version->is_number_integer() && version->get<int64_t>() == 1 && job &&
                       job->is_string() && job->get<std::string>() == id && present && present->is_boolean() &&
                       record && (record->is_null() || manifestFromJson(*record)) && dismissed &&
                       dismissed->is_boolean();
    if (!valid) {
      // Written whole or not at all: only a hand-made file is not valid, and it is no word of ours.
      std::fprintf(stderr, "imports: %s/%s is not a record of a refused change; it is ignored\n", cfg_.Local.c_str(),
                   n.c_str());
      continue;
    }
    refusal r;
    r.present = present->get<bool>();
    if (!record->is_null()) r.record = *record;
    r.dismissed = dismissed->get<bool>();
    r.written = *text;
    refused_[id] = std::move(r);
  }
}

void Manager::noteRefusals() {
  for (const auto& id : std::vector<std::string>(unsure_.begin(), unsure_.end())) {
    auto it = jobs_.find(id);
    // A folder not in the table that this run did not make (one that did not answer its read) is
    // no refused import: it is read once it answers, and what an earlier run kept of it stays.
    if (it == jobs_.end() && !made_.count(id)) {
      unsure_.erase(id);
      continue;
    }
    refusal& r = refused_[id];
    r.present = it != jobs_.end();
    // A placeholder of a folder whose record could not be trusted keeps what the drive has.
    r.record.reset();
    if (r.present && it->second->m.Assets) r.record = toJson(it->second->m);
    r.dismissed = r.present && it->second->dismissed;
    if (cfg_.Local.empty()) continue;
    json::Value doc = json::Value::object();
    doc["Version"] = 1;
    doc["JobID"] = id;
    doc["Present"] = r.present;
    doc["Record"] = r.record ? *r.record : json::Value();
    doc["Dismissed"] = r.dismissed;
    auto bytes = encode(doc);
    if (!bytes || *bytes == r.written) continue;
    dovira::Error e = fs::Dir::create(cfg_.Local) ? dovira::Error() : fail("store.io", "refusal_write", true);
    if (!e) e = atomicBytes(joinPath(cfg_.Local, localName(id)), *bytes);
    if (e) {
      std::fprintf(stderr, "import %s: what was refused could not be kept in %s: %s\n", id.c_str(), cfg_.Local.c_str(),
                   e.text().c_str());
      continue;
    }
    r.written = *bytes;
  }
}

dovira::Error Manager::applyRefusal(const std::string& jobID) {
  auto it = refused_.find(jobID);
  if (it == refused_.end()) return {};
  const refusal r = it->second;
  dovira::Error e = onRoot(folderOf(jobID), [root = cfg_.Root, jobID, r, staging = stagingName(jobID),
                                             write = cfg_.write]() -> dovira::Error {
    auto rootDir = fs::Dir::open(root);
    if (!rootDir) return rootDir.error();
    if (dovira::Error e = rootDir->removeAll(staging); e && !isENOENT(e)) return e;
    if (!r.present) {
      if (dovira::Error e = rootDir->removeAll(jobID); e && !isENOENT(e)) return e;
      return rootDir->sync();
    }
    auto st = rootDir->stat(jobID);
    if (!st) return isENOENT(st.error()) ? dovira::Error() : st.error();
    if (!S_ISDIR(st->st_mode)) return {};
    DV_ASSIGN_OR_RETURN(fs::Dir dir, rootDir->openDir(jobID));
    DV_ASSIGN_OR_RETURN(auto names, dir.list());
    for (const auto& n : names) {
      if (!leftoverTemporary(n)) continue;
      if (dovira::Error e = dir.remove(n); e && !isENOENT(e)) return e;
    }
    const std::string folder = joinPath(root, jobID);
    if (r.record) DV_RETURN_IF_ERROR(write(joinPath(folder, "job.json"), *r.record));
    if (r.dismissed) {
      DV_RETURN_IF_ERROR(write(joinPath(folder, ".dismissed.json"), dismissalJson(jobID)));
    } else if (dovira::Error e = dir.remove(".dismissed.json"); e && !isENOENT(e)) {
      return e;
    }
    return dir.sync();
  });
  if (e) return e;
  refused_.erase(jobID);
  unsure_.erase(jobID);
  if (!cfg_.Local.empty()) {
    if (auto local = fs::Dir::open(cfg_.Local)) (void)local->remove(localName(jobID));
  }
  return {};
}

bool Manager::callsLeftBehind() {
  std::erase_if(behind_, [](const auto& answered) { return answered->load(); });
  return !behind_.empty();
}

void Manager::settleRefusals() {
  if (refused_.empty() || callsLeftBehind()) return;
  std::vector<std::string> ids;
  for (const auto& [id, r] : refused_) {
    auto it = jobs_.find(id);
    if (it == jobs_.end() || !it->second->active) ids.push_back(id);
  }
  for (const auto& id : ids) {
    if (dovira::Error e = applyRefusal(id)) {
      if (drive::notAnswering(e)) return;
      std::fprintf(stderr, "import %s: %s\n", id.c_str(), namingFolder(e, folderOf(id)).text().c_str());
    }
  }
}

}  // namespace dovira::ingest
