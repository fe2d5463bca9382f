#include "Common/CommonLib/ICUConverter.h"

#include <algorithm>

namespace {

// ICU refuses single calls over about a gigabyte of input or output; longer texts go in slices.
constexpr size_t kSlice = size_t{1} << 28;

template <class In, class Out>
using ICUStep = void (*)(UConverter*, Out**, const Out*, const In**, const In*, int32_t*, UBool, UErrorCode*);

// Runs `step` over the whole input, appending to `out` and doubling its room whenever ICU reports
// that the output did not fit; what ICU wrote before the overflow is kept and the call resumes.
template <class In, class Out, class Container>
UErrorCode Convert(ICUStep<In, Out> step, UConverter* converter, const In* source, size_t count, bool flush,
                   Container& out, size_t room) {
  const In* const end = source + count;
  size_t used = out.size();
  out.resize(used + std::max<size_t>(room, 64));
  for (;;) {
    const In* const limit = static_cast<size_t>(end - source) > kSlice ? source + kSlice : end;
    Out* const base = reinterpret_cast<Out*>(out.data());
    Out* target = base + used;
    UErrorCode status = U_ZERO_ERROR;
    step(converter, &target, base + std::min(out.size(), used + kSlice), &source, limit, nullptr, flush && limit == end,
         &status);
    used = static_cast<size_t>(target - base);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(std::max(out.size() * 2, used + 64));
      continue;
    }
    if (U_FAILURE(status) || source == end) {
      out.resize(used);
      return status;
    }
  }
}

}  // namespace

ICUConverter OpenICUConverter(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  ICUConverter converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status)) converter.reset();
  return converter;
}

UErrorCode AppendToUTF16(UConverter* converter, const char* bytes, size_t count, bool flush, std::u16string& units) {
  return Convert<char, UChar>(ucnv_toUnicode, converter, bytes, count, flush, units, count);
}

UErrorCode AppendFromUTF16(UConverter* converter, const char16_t* units, size_t count, bool flush,
                           std::vector<unsigned char>& bytes) {
  return Convert<UChar, char>(ucnv_fromUnicode, converter, units, count, flush, bytes,
                              UCNV_GET_MAX_BYTES_FOR_STRING(count, ucnv_getMaxCharSize(converter)));
}
