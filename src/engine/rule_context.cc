#include "engine/rule_context.h"

#include <algorithm>
#include <bit>
#include <cassert>

namespace rv::engine {
namespace {

// The first place to look for a review in a table of 2^bits places: its
// address, multiplied out over the high bits (reviews sit at steps of their
// size).
uint32_t FirstPlace(const proto::Review* review, size_t places) {
  const uint64_t h = (reinterpret_cast<uintptr_t>(review) >> 3) * 0x9E3779B97F4A7C15u;
  return static_cast<uint32_t>(h >> (64 - std::countr_zero(places)));
}

}  // namespace

const FieldValueList& RuleContext::EmptyValues() {
  static const FieldValueList kEmpty;
  return kEmpty;
}

std::pair<RuleContext::Derived::Cut*, bool> RuleContext::Derived::FindCut(const RE2* re,
                                                                          Field field, CutAt at,
                                                                          CutOf of) {
  for (size_t k = 0; k < cut_count; ++k) {
    Cut* c = cuts[k].get();
    if (c->re == re && c->field == field && c->at == at && c->of == of) {
      return {c, false};
    }
  }
  if (cut_count == cuts.size()) cuts.push_back(std::make_unique<Cut>());
  Cut* c = cuts[cut_count++].get();
  c->re = re;
  c->field = field;
  c->at = at;
  c->of = of;
  return {c, true};
}

std::span<const std::string_view> RuleContext::StrippedFilesOf(int slot) {
  Derived* d = HeldOf(slot);
  if (!d) return {};
  if (!d->has_stripped) {
    StrippedFiles(*d->review, &d->stripped_arena, &d->stripped);
    std::ranges::sort(d->stripped);
    d->has_stripped = true;
  }
  return d->stripped;
}

std::span<const std::string_view> RuleContext::CutValuesOf(int slot, Field field, const RE2& re,
                                                           CutAt at) {
  Derived* d = HeldOf(slot);
  if (!d) return {};
  auto [cut, fill] = d->FindCut(&re, field, at, Derived::CutOf::kFieldValues);
  if (fill) {
    CutFieldValues(*d->review, field, re, at, &cut->values, &cut->cut);
    std::ranges::sort(cut->cut);
  }
  return cut->cut;
}

std::span<const std::string_view> RuleContext::StrippedCutFilesOf(int slot, const RE2& re) {
  Derived* d = HeldOf(slot);
  if (!d) return {};
  auto [cut, fill] = d->FindCut(&re, Field::kFile, CutAt::kStart, Derived::CutOf::kStrippedFiles);
  if (fill) {
    StrippedCutFiles(*d->review, re, &cut->values, &cut->arena, &cut->cut);
    std::ranges::sort(cut->cut);
  }
  return cut->cut;
}

void RuleContext::ForgetValues() {
  held_[0] = held_[1] = nullptr;
  DropAllBut(nullptr);
}

void RuleContext::KeepValues(size_t recurring) {
  held_[0] = held_[1] = nullptr;
  last_[0] = last_[1] = nullptr;
  capacity_ = 0;
  places_.clear();
  entries_.clear();
  used_ = 0;
  if (recurring == 0 || recurring > kHeldReviews) return;
  // Room for the recurring reviews twice over, so that a walk moving on to
  // other ones drops the values seldom.
  capacity_ = static_cast<uint32_t>(std::min<size_t>(kHeldReviews, 2 * recurring));
  places_.resize(std::bit_ceil(2 * size_t{capacity_}));
}

RuleContext::Derived* RuleContext::Find(const proto::Review* review, Derived* keep) {
  const size_t mask = places_.size() - 1;
  for (size_t p = FirstPlace(review, places_.size());; p = (p + 1) & mask) {
    const Place& place = places_[p];
    if (place.generation != generation_) break;
    if (place.review == review) return place.derived;
  }
  if (used_ == capacity_) DropAllBut(keep);
  return Enter(review);
}

RuleContext::Derived* RuleContext::Enter(const proto::Review* review) {
  assert(used_ < capacity_);
  if (used_ == entries_.size()) {
    entries_.push_back(std::make_unique<Derived>());
    entries_.back()->entry = used_;
  }
  Derived* d = entries_[used_++].get();
  d->Reset(review);
  Put(d);
  return d;
}

void RuleContext::Put(Derived* derived) {
  const size_t mask = places_.size() - 1;
  size_t p = FirstPlace(derived->review, places_.size());
  while (places_[p].generation == generation_) p = (p + 1) & mask;
  places_[p] = Place{derived->review, derived, generation_};
}

void RuleContext::DropAllBut(Derived* keep) {
  used_ = 0;
  if (++generation_ == 0) {
    // Every place is marked with a generation that is not the next one.
    std::fill(places_.begin(), places_.end(), Place{});
    generation_ = 1;
  }
  if (!keep || capacity_ == 0) return;
  // The kept values move to the front, where Enter puts the next review:
  // the object itself stays, so what was handed out of it stays valid.
  const uint32_t from = keep->entry;
  std::swap(entries_[0], entries_[from]);
  entries_[0]->entry = 0;
  entries_[from]->entry = from;
  Put(keep);
  used_ = 1;
}

}  // namespace rv::engine
