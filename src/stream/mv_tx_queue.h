// The Tx queue of a streaming protocol: the sessions that still have to
// write the Buffer at the read position of the protocol's BufferQueue, in
// the order they were queued.
//
// Threads: the service thread alone queues, unqueues and tests sessions
// (the writable handlers, the consumer step and the close handlers all run
// on it), so nothing here is locked. The links are intrusive (TxLink, a
// base of every streaming session): queuing never allocates.
#pragma once

class TxQueue;

// A session's place in a Tx queue. Only the queue changes the links.
class TxLink {
 public:
  TxLink() = default;
  TxLink(const TxLink&) = delete;
  TxLink& operator=(const TxLink&) = delete;

  TxLink* prev_link() const { return prev_; }
  TxLink* next_link() const { return next_; }

 protected:
  ~TxLink() = default;

 private:
  friend class TxQueue;
  TxLink* prev_ = nullptr;
  TxLink* next_ = nullptr;
};

class TxQueue {
 public:
  // Appends `link` at the tail. A link that is already queued stays where
  // it is (linking it twice would tie the list into a loop).
  void enqueue(TxLink* link);
  // Unlinks `link`; one that is not queued changes nothing.
  void remove(TxLink* link);
  bool contains(const TxLink* link) const {
    return head_ == link || link->prev_ != nullptr || link->next_ != nullptr;
  }
  bool empty() const { return head_ == nullptr; }
  TxLink* head() const { return head_; }
  TxLink* tail() const { return tail_; }

 private:
  TxLink* head_ = nullptr;
  TxLink* tail_ = nullptr;
};
