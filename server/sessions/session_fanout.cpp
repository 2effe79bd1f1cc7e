// The fan-out of the connection table (connection_table.h): the notifications of each change
// queued for the sessions this server notifies, the recent changes kept for the sessions it
// takes over from a server that is gone, and the notified marks of its sessions.
#include <algorithm>
#include <exception>

#include "server/base/server_log.h"
#include "server/base/result_codes.h"
#include "server/sessions/connection_table.h"

namespace shd {

namespace {

std::string RichText(RichData data, const CTreeChange &change) {
  switch (data) {
    case RichData::kType:
      return change.isValue ? TypeName(change.type) : "directory";
    case RichData::kPath:
      return ChangeItemPath(change);
    case RichData::kValue:
      break;
  }
  return change.valueText;
}

}  // namespace

// What one Notify builds at most once per change, on first use, and shares with every
// notification of it; and the sessions whose notifications could not be made.
struct CConnectionTable::NotifyRound {
  struct Made {
    std::string itemPath;
    std::shared_ptr<const ChangeHeader> header;
    std::shared_ptr<const std::string> rich[3];  // by RichData
  };
  struct Failure {
    uint32_t callerId;
    bool noThread;  // else no memory
  };
  const std::vector<CTreeChange> &changes;
  const std::string &self;  // the owner whose changes are notified here
  std::vector<Made> made;
  std::vector<Failure> failures;
  Users users;                                   // loaded when a taken-over session needs its user
  std::map<uint32_t, Session>::iterator cursor;  // this server's entries, walked beside the records

  void Fail(uint32_t callerId, bool noThread) noexcept {
    try {
      failures.push_back(Failure{callerId, noThread});
    } catch (...) {
      // The log line is lost, the rest goes on.
    }
  }
};

void CConnectionTable::Notify(const std::vector<CTreeChange> &changes) noexcept {
  if (changes.empty()) return;
  NotifyRound round{changes, m_store->Self(), {}, {}, nullptr, {}};
  try {
    round.made.resize(changes.size());
    for (size_t i = 0; i < changes.size(); ++i) round.made[i].itemPath = ChangeItemPath(changes[i]);
  } catch (const std::exception &) {
    SHD_SLOG("notifications of %zu changes dropped: out of memory", changes.size());
    return;
  }
  try {
    // Who owned each shared session at a change's revision is known once the copy of the sessions
    // has every revision before it (this server's own commit may come before its watch brings
    // them). Changes of a store without revisions carry 0.
    int64_t latest = 0;
    for (const CTreeChange &change : changes) latest = std::max(latest, change.revision);
    if (latest > 0) m_store->WaitReached(latest - 1, 1000);
    std::lock_guard<std::mutex> lock(m_mutex);
    round.cursor = m_sessions.begin();
    m_store->Visit([this, &round](const CSessionRecord &record) { NotifySessionLocked(record, &round); });
    if (latest > 0) KeepRecentLocked(changes);
  } catch (const std::exception &e) {
    // A system_error from a mutex: nothing of these changes is notified; the write stands.
    SHD_SLOG("notifications of %zu changes dropped: %s", changes.size(), e.what());
  }
  for (const NotifyRound::Failure &failure : round.failures) {
    if (failure.noThread) {
      SHD_SLOG("notifications for caller %u dropped: the sender thread cannot be started", failure.callerId);
    } else {
      SHD_SLOG("notifications for caller %u dropped: out of memory", failure.callerId);
    }
  }
}

CConnectionTable::Session *CConnectionTable::NotifiedEntryLocked(const CSessionRecord &record,
                                                                 NotifyRound *round) {
  // The records come in ascending caller ID, as this server's entries are kept: one step forward
  // finds its entry.
  auto &it = round->cursor;
  while (it != m_sessions.end() && it->first < record.callerId) ++it;
  if (it != m_sessions.end() && it->first == record.callerId) return &it->second;
  if (!round->users) round->users = CurrentUsers();
  const ServerUser *known = FindUser(round->users, record.login);
  if (known == nullptr) return nullptr;
  return &TakenOverLocked(record.callerId, known);
}

void CConnectionTable::NotifySessionLocked(const CSessionRecord &record, NotifyRound *round) {
  if (record.requests.empty() || record.address.empty()) return;
  try {
    Session *session = nullptr;
    for (size_t i = 0; i < round->changes.size(); ++i) {
      const CTreeChange &change = round->changes[i];
      // Exactly one server notifies each change: the session's owner at the change's revision
      // (or the one that took the session over from a gone owner that had not notified it).
      if (record.NotifierAt(change.revision) != round->self) continue;
      if (session == nullptr) {
        session = NotifiedEntryLocked(record, round);
        if (session == nullptr) return;
        if (record.TakenOver() && session->resumedAt != record.resumeAt)
          ResumeTakenOverLocked(record, session, round);
      }
      NotifyRound::Made &made = round->made[i];
      QueueChangeLocked(record, session, change, made.itemPath, round, &made.header, made.rich);
    }
  } catch (const std::exception &) {
    // bad_alloc, or a system_error from a mutex: this session loses the notifications of these
    // changes; the write itself has been made and is answered as such.
    round->Fail(record.callerId, false);
  }
}

void CConnectionTable::QueueChangeLocked(const CSessionRecord &record, Session *session,
                                         const CTreeChange &change, const std::string &itemPath,
                                         NotifyRound *round, std::shared_ptr<const ChangeHeader> *header,
                                         std::shared_ptr<const std::string> *rich) {
  session->handled = std::max(session->handled, change.revision);
  if (!MayHearChange(session->user, change)) return;
  for (const auto &entry : record.requests) {
    const CRequestRecord &request = entry.second;
    if (request.revision != 0 && change.revision != 0 && request.revision > change.revision) continue;
    if (request.onChange && !change.changed) continue;
    if (!WatchMatchesCanonical(request.section, itemPath, change)) continue;
    if (!session->sender)
      session->sender.reset(
          new CNotificationSender(record.callerId, record.address, m_notify, m_senderPool.get()));
    if (!*header)
      *header =
          std::make_shared<const ChangeHeader>(ChangeHeader{change.action, change.parentPath, change.name});
    if (session->skipLeft > 0 && change.revision == session->skipRevision) {
      --session->skipLeft;  // the gone owner's listener had it already
      continue;
    }
    PendingNotification n;
    n.requestId = entry.first;
    n.change = *header;
    n.revision = change.revision;
    if (request.rich) {
      std::shared_ptr<const std::string> &data = rich[static_cast<int>(request.data)];
      if (!data) data = std::make_shared<const std::string>(RichText(request.data, change));
      n.data = data;
    }
    if (session->sender->Enqueue(std::move(n)) == CNotificationSender::EnqueueResult::kStartFailed)
      round->Fail(record.callerId, true);
  }
}

void CConnectionTable::ResumeTakenOverLocked(const CSessionRecord &record, Session *session,
                                             NotifyRound *given) {
  if (session->login.empty()) return;  // its user is not known here (yet)
  session->resumedAt = record.resumeAt;
  unsigned long long done = 0;
  int64_t pending = 0;
  if (session->sender) session->sender->Progress(&pending, &done);
  session->deliveredBefore = record.notified.delivered;
  session->doneBefore = done;
  const int64_t handledBefore = session->handled;
  session->handled = std::max(session->handled, record.resumeFrom);
  session->skipRevision = record.resumeFrom + 1;
  session->skipLeft = record.resumeSkip;
  if (record.requests.empty() || record.address.empty()) return;
  static const std::vector<CTreeChange> s_none;
  NotifyRound own{s_none, m_store->Self(), {}, {}, nullptr, {}};
  NotifyRound *round = given ? given : &own;
  if (record.resumeFrom + 1 < m_recentFrom) {
    SHD_SLOG("caller %u: the changes of revisions %lld to %lld are no longer kept here: not notified",
             record.callerId, static_cast<long long>(record.resumeFrom + 1),
             static_cast<long long>(m_recentFrom - 1));
  }
  // The changes this server let by while the gone owner held the session, in their order.
  size_t queued = 0;
  for (const CTreeChange &change : m_recent) {
    if (change.revision <= record.resumeFrom) continue;
    const bool missed = change.revision < record.resumeAt ? record.OwnerAt(change.revision) != round->self
                                                          : change.revision > handledBefore;
    if (!missed) continue;
    const std::string itemPath = ChangeItemPath(change);
    std::shared_ptr<const ChangeHeader> header;
    std::shared_ptr<const std::string> rich[3];
    QueueChangeLocked(record, session, change, itemPath, round, &header, rich);
    ++queued;
  }
  SHD_SLOG("caller %u: %zu change(s) from revision %lld on, made before this server took it over, queued",
           record.callerId, queued, static_cast<long long>(record.resumeFrom + 1));
  for (const NotifyRound::Failure &failure : own.failures)
    SHD_SLOG("notifications for caller %u dropped: %s", failure.callerId,
             failure.noThread ? "the sender thread cannot be started" : "out of memory");
}

void CConnectionTable::KeepRecentLocked(const std::vector<CTreeChange> &changes) {
  // Enough for the sessions of a server that died to be taken over (seconds of changes) many
  // times over, bounded so that the memory stays small.
  constexpr size_t kRecentChanges = 50000;
  constexpr size_t kRecentBytes = 64u << 20;
  const auto bytes = [](const CTreeChange &c) {
    return sizeof(CTreeChange) + c.parentPath.size() + c.name.size() + c.valueText.size();
  };
  for (const CTreeChange &change : changes) {
    if (change.revision == 0) continue;
    m_recent.push_back(change);
    m_recentBytes += bytes(change);
  }
  while (!m_recent.empty() && (m_recent.size() > kRecentChanges || m_recentBytes > kRecentBytes)) {
    m_recentFrom = std::max(m_recentFrom, m_recent.front().revision + 1);
    m_recentBytes -= bytes(m_recent.front());
    m_recent.pop_front();
  }
}

bool CConnectionTable::MarkToRecordLocked(const CSessionRecord &record, Session *session,
                                          CNotifiedMark *mark) {
  if (session->handled == 0) return false;
  int64_t pending = 0;
  unsigned long long done = 0, doneOfPending = 0;
  if (session->sender) session->sender->Progress(&pending, &done, &doneOfPending);
  // Everything before the first notification still pending is over, and the ones of its revision
  // sent before it; with none pending, every change the fan-out went through for the session.
  mark->callerId = record.callerId;
  mark->revision = pending != 0 ? pending - 1 : session->handled;
  mark->partial = pending != 0 ? doneOfPending : 0;
  mark->delivered = session->deliveredBefore + (done - std::min(done, session->doneBefore));
  return mark->revision > 0 &&
         (mark->revision != session->recorded.revision || mark->partial != session->recorded.partial ||
          mark->delivered != session->recorded.delivered);
}

void CConnectionTable::RecordNotified() {
  if (!m_store->SharedWithOthers()) return;
  std::vector<CNotifiedMark> marks;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store->Visit([&](const CSessionRecord &record) {
      auto it = m_sessions.find(record.callerId);
      CNotifiedMark mark;
      if (it != m_sessions.end() && record.Owner() == m_store->Self() &&
          MarkToRecordLocked(record, &it->second, &mark))
        marks.push_back(mark);
    });
  }
  RecordMarks(marks);
}

void CConnectionTable::RecordMarks(const std::vector<CNotifiedMark> &marks) {
  if (marks.empty() || m_store->RecordNotified(marks) != kOk) return;  // tried again at the next round
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const CNotifiedMark &mark : marks) {
    auto it = m_sessions.find(mark.callerId);
    if (it != m_sessions.end()) it->second.recorded = mark;
  }
}

}  // namespace shd
