// List helpers that work by identity rather than by equality of the listed objects.
#pragma once

#include <QList>
#include <algorithm>
#include <memory>

// True when the list holds that very object, not merely an equal one.
template <class T>
bool containsObjectIdenticalTo(const QList<std::shared_ptr<T>>& list, const T* object) {
  return std::any_of(list.begin(), list.end(),
                     [object](const std::shared_ptr<T>& entry) { return entry.get() == object; });
}

// Inserts the entries of `entries` in their order at `index`, `index` + 1, ... An index past the
// end appends them; a negative one inserts them at the front.
template <class T>
void insertObjectsFromArray(QList<T>& list, const QList<T>& entries, qsizetype index) {
  index = std::clamp<qsizetype>(index, 0, list.size());
  QList<T> joined;
  joined.reserve(list.size() + entries.size());
  joined << list.mid(0, index) << entries << list.mid(index);
  list = std::move(joined);
}
