// "mv-mrp-protocol" connections: four request slots each, one response per
// writable callback.
//
// The register work of a request (its loads, a store's privilege and
// pauses) waits for the Camera Server, so it runs on the Camera Server
// worker, never on the service thread: the service thread parses a request
// into a slot, hands one request of the connection at a time to the worker
// (moved into an MrpJob), and writes the reply text once the job is done.
// Handing over one at a time, in the order the slots are answered, keeps
// the replies of a connection in that order and the reply text, written
// here, keeps taking mrp_sn in the order replies go out.
//
// Threads: the service thread owns the sessions (lws per-connection data)
// and every MrpJob until it is handed over; the worker owns a handed-over
// job's package and result until it marks the job done. MrpJob::state
// decides, by compare-and-swap, who frees a job whose connection closed
// while it was worked on: the service thread takes a done job back; a job
// still being worked on is marked abandoned and the worker frees it when
// it finishes (or drops it unworked when it had not started).
//
// Fair turns: a load is worked on one field per turn. After each turn the
// job goes to the back of the worker's general lane (cs_yield_job), behind
// whatever the other connections have waiting there; since a connection
// has at most one job handed over, the lane serves the busy connections in
// turn, and one connection's long loads delay another's load by at most
// one field (one Camera Server exchange, or the few of a text register)
// per other busy connection. A store runs in one turn on the privilege
// lane, so its privilege, its writes and the privilege given back are
// never interleaved with another store's.
//
// Receiving: lws hands a message over in pieces (what each read brought in,
// at most the 4096-byte receive buffer, and each frame of a fragmented
// message); the pieces are collected in the session (mv_mrp_message.h) and
// the whole message is one request. A message longer than 4096 bytes is
// answered once with status 3 and the reader code 8 (mrp_refuse_overlong);
// the rest of it is dropped.
#include "mv_mrp_protocol.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "mv_cs_client.h"
#include "mv_log_levels.h"
#include "mv_log_limit.h"
#include "mv_metrics.h"
#include "mv_service_wake.h"
#include "mv_mrp.h"
#include "mv_mrp_message.h"
#include "mv_mrp_peer.h"
#include "mv_mrp_work.h"

namespace {

constexpr int kSlots = 4;
constexpr size_t kRxBufferSize = 4096;  // also the longest request taken

// Fields of a load that ask the camera in one turn of the worker.
constexpr int kFieldsPerTurn = 1;

enum : int { JOB_WORKING = 0, JOB_DONE = 1, JOB_ABANDONED = 2 };

struct MrpJob {
  MrpPackage package{};  // moved out of slot `slot`; released with the job
  MrpResult result;      // written by the worker before JOB_DONE
  int slot = 0;
  CsLane lane = CS_LANE_GENERAL;
  std::unique_ptr<MrpWork> work;  // worker: the register work under way; null before the first turn
  std::atomic<int> state{JOB_WORKING};
};

// Service thread only (lws per-connection data).
struct MrpSession {
  // parsed 1: a request waiting for its response. The slot of the job in
  // work keeps parsed 1 (and no fields) so it is not taken again.
  MrpPackage packages[kSlots];
  MrpJob* job;   // the request being worked on or answered; null when none
  bool counted;  // counted in g_startable
  MrpMessage message;        // the pieces of a message not yet whole
  char peer[MRP_PEER_SIZE];  // the client's address, for the lines it causes
};

// Connections with a parsed request and nothing in work (service thread),
// and jobs done but not yet answered (any thread): the service loop asks
// for writable callbacks only while either is above 0.
int g_startable = 0;
std::atomic<int> g_done{0};

void free_job(MrpJob* job) {
  job->work.reset();
  mrp_release_package(&job->package);
  delete job;
}

void run_job(MrpJob* job);

// Worker: one turn of a job's register work. True when the work is done;
// false when the job has been posted again for its next turn.
bool take_turn(MrpJob* job) {
  if (!job->work) job->work = std::make_unique<MrpWork>(job->package, MRP_RESPONSE_SIZE);
  const int fields = job->lane == CS_LANE_PRIVILEGE ? MrpWork::ALL_FIELDS : kFieldsPerTurn;
  while (!job->work->step(fields)) {
    // Behind every job waiting in the lane; when none waits, or the worker
    // is stopping, the next turn follows here.
    if (cs_yield_job([job] { run_job(job); }, job->lane)) return false;
  }
  return true;
}

// Worker: the register work of one request, a turn at a time.
void run_job(MrpJob* job) {
  if (job->state.load(std::memory_order_acquire) == JOB_ABANDONED) {
    // Its connection is gone: nobody waits for the answer. A load dropped
    // between turns holds nothing; a store runs in one turn.
    free_job(job);
    return;
  }
  if (!take_turn(job)) return;
  job->result = job->work->take_result();
  job->work.reset();
  g_done.fetch_add(1);
  int expected = JOB_WORKING;
  if (!job->state.compare_exchange_strong(expected, JOB_DONE, std::memory_order_acq_rel)) {
    g_done.fetch_sub(1);
    free_job(job);
    return;
  }
  service_wake();
}

// Highest-numbered free slot, or null when four requests wait.
MrpPackage* mrp_take_free_package(MrpSession* s) {
  for (int i = kSlots - 1; i >= 0; --i)
    if (!s->packages[i].parsed) return &s->packages[i];
  return nullptr;
}

// Lowest-numbered waiting request not yet handed over, or -1.
int next_ready_slot(const MrpSession* s) {
  for (int i = 0; i < kSlots; ++i)
    if (s->packages[i].parsed && !(s->job && s->job->slot == i)) return i;
  return -1;
}

void recount(MrpSession* s) {
  const bool startable = !s->job && next_ready_slot(s) >= 0;
  if (startable != s->counted) g_startable += startable ? 1 : -1;
  s->counted = startable;
}

void mrp_session_init(lws* wsi, MrpSession* s) {
  for (auto& p : s->packages) p = MrpPackage{};
  s->job = nullptr;
  s->counted = false;
  s->message = MrpMessage{};
  mrp_peer_of(wsi, s->peer);
}

void mrp_session_free(MrpSession* s) {
  if (MrpJob* job = s->job) {
    int expected = JOB_WORKING;
    if (!job->state.compare_exchange_strong(expected, JOB_ABANDONED, std::memory_order_acq_rel)) {
      g_done.fetch_sub(1);  // done: the worker has let go of it
      free_job(job);
    }
    s->job = nullptr;
  }
  for (auto& p : s->packages) mrp_release_package(&p);
  mrp_message_free(&s->message);
  if (s->counted) --g_startable;
  s->counted = false;
}

// Hands the next waiting request of the connection to the worker; when the
// worker does not run, the work is done here.
void start_next(MrpSession* s) {
  const int slot = next_ready_slot(s);
  if (s->job || slot < 0) return;
  auto* job = new MrpJob;
  job->package = s->packages[slot];
  job->slot = slot;
  s->packages[slot] = MrpPackage{};
  s->packages[slot].parsed = 1;
  s->job = job;
  recount(s);
  // Only a store takes the control privilege.
  job->lane = job->package.kind == MRP_STORE ? CS_LANE_PRIVILEGE : CS_LANE_GENERAL;
  if (!cs_post_job([job] { run_job(job); }, job->lane)) run_job(job);
}

// Collects the pieces of a message; each whole message is one request.
int on_receive(lws* wsi, MrpSession* s, const void* in, size_t len) {
  const MrpPiece piece = mrp_message_receive(&s->message, wsi, in, len, kRxBufferSize);
  if (piece.kind == MRP_PIECE_MORE) return 0;
  MrpPackage* package = mrp_take_free_package(s);
  if (package == nullptr) {
    // A fifth request while four wait: the connection closes. A client's
    // doing, so a notice, and limited per address.
    mrp_message_free(&s->message);
    mv_log_client::line(mv_log::NOTICE, "fifth request", s->peer, "mrp_parse_request: Invalid parameters!\n");
    return -1;
  }
  if (piece.kind == MRP_PIECE_WHOLE) {
    mrp_parse_request(package, piece.text, true);
    mrp_message_free(&s->message);
  } else {
    mrp_refuse_overlong(package);
  }
  recount(s);
  return 0;
}

// Writes the reply of the connection's finished job, if it has one, then
// hands the next request over.
int on_writable(lws* wsi, MrpSession* s) {
  int result = 0;
  if (MrpJob* job = s->job) {
    if (job->state.load(std::memory_order_acquire) != JOB_DONE) return 0;
    unsigned char buf[LWS_PRE + MRP_RESPONSE_SIZE];
    char* text = reinterpret_cast<char*>(buf + LWS_PRE);
    const int n = mrp_write_reply(job->package, job->result, text, MRP_RESPONSE_SIZE);
    if (n > 0 && lws_write(wsi, buf + LWS_PRE, static_cast<size_t>(n), LWS_WRITE_TEXT) < n) {
      // The client went away or stopped reading: its doing, not the server's.
      mv_log_client::line(mv_log::NOTICE, "write failed", s->peer, fmtToString("ERROR %d writing to di socket\n", n));
      result = -1;
    }
    s->packages[job->slot] = MrpPackage{};
    s->job = nullptr;
    g_done.fetch_sub(1);
    free_job(job);
  }
  if (result == 0) start_next(s);
  recount(s);
  return result;
}

}  // namespace

int callback_mrp(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  auto* session = static_cast<MrpSession*>(user);
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED:
      if (session) mrp_session_init(wsi, session);
      mv_metrics::client_joined(mv_metrics::MRP);
      return 0;
    case LWS_CALLBACK_CLOSED:
      if (session) mrp_session_free(session);
      mv_metrics::client_left(mv_metrics::MRP);
      return 0;
    case LWS_CALLBACK_RECEIVE:
      return session ? on_receive(wsi, session, in, len) : -1;
    case LWS_CALLBACK_SERVER_WRITEABLE:
      return session ? on_writable(wsi, session) : -1;
    default:
      return 0;
  }
}

bool mrp_protocol_entry(lws_protocols* entry) {
  if (!entry) return false;
  *entry = lws_protocols{};
  entry->name = "mv-mrp-protocol";
  entry->callback = callback_mrp;
  entry->per_session_data_size = sizeof(MrpSession);
  entry->rx_buffer_size = kRxBufferSize;
  return true;
}

bool mrp_responses_waiting() { return g_startable > 0 || g_done.load() > 0; }
