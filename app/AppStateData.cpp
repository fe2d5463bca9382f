/*
 * Keeps the current singleton in an atomic pointer, which a dying object clears only if it still
 * names that object.
 */
#include "app/AppStateData.h"

#include <atomic>

namespace {

std::atomic<AppStateData*> singleton{nullptr};

}  // namespace

AppStateData::~AppStateData() {
  AppStateData* self = this;
  singleton.compare_exchange_strong(self, nullptr);
}

AppStateData* AppStateData::getSingleton() { return singleton.load(); }

void AppStateData::awakeFromNib() {
  singleton.store(this);
  stateData_ = QVariantMap();
}
