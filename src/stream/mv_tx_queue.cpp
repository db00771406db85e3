/*
 * Appends to and unlinks from an intrusive doubly linked list without searching it.
 */
#include "mv_tx_queue.h"

#include <cassert>

void TxQueue::enqueue(TxLink* link) {
  assert(!contains(link));
  if (contains(link)) return;
  link->next_ = nullptr;
  link->prev_ = tail_;
  if (tail_ != nullptr)
    tail_->next_ = link;
  else
    head_ = link;
  tail_ = link;
}

void TxQueue::remove(TxLink* link) {
  // Neighbours are saved before clearing; both are null for an unqueued link.
  TxLink* next = link->next_;
  TxLink* prev = link->prev_;
  link->prev_ = nullptr;
  link->next_ = nullptr;
  if (head_ == link) head_ = next;
  if (tail_ == link) tail_ = prev;
  if (next != nullptr) next->prev_ = prev;
  if (prev != nullptr) prev->next_ = next;
}
