// Small intrusive lists: singly linked records (MkNext, MkList), doubly linked links (MkLink) and a
// deque with a sentinel (MkDeque).
#pragma once

#include <cstddef>

#include "mork/MkNode.h"

struct MkNext {
  MkNext* mNext_Link = nullptr;
  // A record of `size` bytes from the heap; "out of memory" when it gets nothing.
  static void* MakeNewNext(size_t size, IMorkHeap* heap, MkEnv* ev);
  void ZapOldNext(MkEnv* ev, IMorkHeap* heap);
};

struct MkList {
  MkNext* mList_Head = nullptr;
  MkNext* mList_Tail = nullptr;
  void PushTail(MkNext* next);
  // Unlinks every member from the head, gives each back to the heap, and empties the list.
  void CutAndZapAllListMembers(MkEnv* ev, IMorkHeap* heap);
};

struct MkLink {
  MkLink* mLink_Next = nullptr;
  MkLink* mLink_Prev = nullptr;
};

struct MkDeque {
  MkDeque() { mDeque_Head.mLink_Next = mDeque_Head.mLink_Prev = &mDeque_Head; }
  MkDeque(const MkDeque&) = delete;
  MkDeque& operator=(const MkDeque&) = delete;
  bool IsEmpty() const { return mDeque_Head.mLink_Next == &mDeque_Head; }
  MkLink* RemoveFirst();
  MkLink mDeque_Head;  // the sentinel
};
