// Image ring client: the calls the program makes to the device's image-ring
// library.
//
// The ring lives in shared memory filled by another process (the camera,
// here the Camera Server simulator): a control block with the ring's mode,
// fault flags and slots, guarded by one process-shared lock, and a data
// object holding the image bytes. A slot's image address is a page-aligned
// offset into the data object; the program maps the image from the file
// lssm_mem_device_path() names, where the device maps physical memory.
//
// A suffix _l means the caller holds the ring lock (lssm_lock).
#pragma once

#include <cstdint>
#include <string>

struct lssm_client;  // opaque handle
using lssm_wake_fn = void (*)(void* arg);

// Ring modes.
inline constexpr int LSSM_MODE_NONE = 0;
inline constexpr int LSSM_MODE_PLAYBACK_1 = 1;
inline constexpr int LSSM_MODE_PLAYBACK_2 = 2;
inline constexpr int LSSM_MODE_DOWNLOAD = 3;
inline constexpr int LSSM_MODE_LIVE = 4;

// Attaches to the ring. 0: ready; other: failure (logged). The library may
// call wake_fn(wake_arg) when the client should look at the ring again.
// On failure *client is still a valid handle whose calls report "no ring"
// (mode 0, no images), so a caller may go on.
int lssm_client_init(lssm_client** client, lssm_wake_fn wake_fn, void* wake_arg);
// Detaches and frees the handle (releases every slot it holds).
void lssm_client_destroy(lssm_client* client);

void lssm_lock(lssm_client* client);
void lssm_unlock(lssm_client* client);

int lssm_get_mode(lssm_client* client);
int lssm_get_server_fault_l(lssm_client* client);
void lssm_client_set_fault_l(lssm_client* client);
void lssm_client_clear_fault_l(lssm_client* client);
// Drops the client's ring state: every slot it holds goes back to the ring,
// image included, so the next take finds it again.
void lssm_client_cleanup_l(lssm_client* client);

// Slot of the newest / oldest image, negative when none. The slot stays
// held for the client until lssm_release_buffer_l. Taking the newest drops
// the older images nobody has taken, so the next take never goes back in
// time.
int lssm_get_newest_l(lssm_client* client);
int lssm_get_oldest_l(lssm_client* client);

uint32_t lssm_get_processed_size(lssm_client* client, int buf_id);
uint32_t lssm_get_image_header_size(lssm_client* client);
uint64_t lssm_get_image_address(lssm_client* client, int buf_id);
int lssm_get_frame_num(lssm_client* client, int buf_id);
// Copies the header of the image last taken by this client (newest or
// oldest) to dst; called without the lock. Returns the bytes copied.
int lssm_copyin_image_header(lssm_client* client, void* dst, uint32_t count);

// Waits (the lock released meanwhile) until signalled or timeout_us pass:
// by lssm_client_signal_l, or by the producer putting an image or changing
// the mode or its fault. A wake-up that came while nobody waited ends the
// next wait at once. 0: woken; 1: timed out. While the handle has no ring it
// looks for one here.
int lssm_client_wait_l(lssm_client* client, uint32_t timeout_us);
void lssm_client_signal_l(lssm_client* client);

void lssm_release_buffer_l(lssm_client* client, int buf_id);
void lssm_server_signal_l(lssm_client* client);

// Where the ring lives. The program always uses the defaults; tests give
// each ring its own names through lssm_set_names before any attach.
struct lssm_names {
  std::string control = "/mv_lssm_ring";  // POSIX shared-memory object: control block
  std::string data = "/mv_lssm_data";     // POSIX shared-memory object: image bytes
  // The memory device to map image bytes from; empty: the data object
  // under /dev/shm. Tests name a character device here, as /dev/mem is.
  std::string mem_device;
};
void lssm_set_names(const lssm_names& names);
const lssm_names& lssm_get_names();
// The file to open and map for image bytes (the data object under /dev/shm).
std::string lssm_mem_device_path();
