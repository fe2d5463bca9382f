/*
 * Appends records to an intrusive singly linked list, gives them back to a heap, and takes links
 * off the front of a circular deque.
 */
#include "mork/MkList.h"

#include "mork/MkEnv.h"
#include "mork/MkHeap.h"

void* MkNext::MakeNewNext(size_t size, IMorkHeap* heap, MkEnv* ev) { return MkHeapAlloc(ev, heap, size); }

void MkNext::ZapOldNext(MkEnv* ev, IMorkHeap* heap) {
  if (!heap) {
    ev->NilPointerError();
    return;
  }
  heap->Free(ev, this);
}

void MkList::PushTail(MkNext* next) {
  MORK_ASSERT((mList_Head && mList_Tail) || (!mList_Head && !mList_Tail));
  next->mNext_Link = nullptr;
  if (mList_Tail) {
    mList_Tail->mNext_Link = next;
  } else {
    mList_Head = next;
  }
  mList_Tail = next;
}

void MkList::CutAndZapAllListMembers(MkEnv* ev, IMorkHeap* heap) {
  if (!heap) {
    ev->NilPointerError();
    return;
  }
  // The link is read before the member is zapped, since that call gives its memory back.
  while (MkNext* next = mList_Head) {
    mList_Head = next->mNext_Link;
    next->ZapOldNext(ev, heap);
  }
  mList_Tail = nullptr;
}

MkLink* MkDeque::RemoveFirst() {
  if (IsEmpty()) return nullptr;
  MkLink* first = mDeque_Head.mLink_Next;
  mDeque_Head.mLink_Next = first->mLink_Next;
  // When the last link goes, its next is the sentinel, which then points at itself again.
  first->mLink_Next->mLink_Prev = &mDeque_Head;
  first->mLink_Next = first->mLink_Prev = nullptr;
  return first;
}
