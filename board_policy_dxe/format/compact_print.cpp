// Compact formatter. One walk over the format: each run of ordinary characters is copied as it
// is read, each conversion is read into a small record, turned into its text and written through
// one output that owns the room. The room is an end pointer, so a character costs one test of it;
// status names and GUIDs are written straight from their tables and digits, without a nested
// call, and cut at the room like everything else.
#include "format/compact_print.h"

#include "common/byte_fields.h"

namespace {

// Backs the argument list of a call made without one: it has no slots, so every read gives 0.
constexpr UINT64 kNoSlots[1] = {0};

constexpr UINT64 kStatusBit63 = 1ULL << 63;
constexpr UINT64 kStatusBit62 = 1ULL << 62;
constexpr UINT64 kStatusBit61 = 1ULL << 61;

// A width as the core uses it is an unsigned 32-bit count. A negative width ('%-5d' or a
// negative '*' argument) lands above this; such widths are taken as 0 so that CompactPrint
// never pads without bound.
constexpr UINT32 kLargestWidth = 0x7FFFFFFF;

constexpr CHAR8 kLowerDigits[] = "0123456789abcdef";
constexpr CHAR8 kUpperDigits[] = "0123456789ABCDEF";

// An unnamed status is shown as this text, its low 32 bits in upper-case hexadecimal and ')'.
constexpr CHAR8 kUnnamedStatusText[] = "Status Code(";

// Characters of a GUID's text: 8-4-4-4-12 hexadecimal digits.
constexpr UINTN kGuidTextLength = 36;

// Status names as fixed-width rows, so that a row number maps directly to its name.
constexpr CHAR8 kSuccessName[] = "EFI_SUCCESS";

// Plain errors (bit 63 set, bits 62 and 61 clear); row n - 1 holds index n. Rows 31 to 33 are
// defined status codes and are named like the others.
constexpr CHAR8 kPlainErrorNames[][25] = {
    "EFI_LOAD_ERROR",           "EFI_INVALID_PARAMETER",  "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",      "EFI_BUFFER_TOO_SMALL",   "EFI_NOT_READY",
    "EFI_DEVICE_ERROR",         "EFI_WRITE_PROTECTED",    "EFI_OUT_OF_RESOURCES",
    "EFI_VOLUME_CORRUPTED",     "EFI_VOLUME_FULL",        "EFI_NO_MEDIA",
    "EFI_MEDIA_CHANGED",        "EFI_NOT_FOUND",          "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",          "EFI_NO_MAPPING",         "EFI_TIMEOUT",
    "EFI_NOT_STARTED",          "EFI_ALREADY_STARTED",    "EFI_ABORTED",
    "EFI_ICMP_ERROR",           "EFI_TFTP_ERROR",         "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
    "EFI_END_OF_MEDIA",         "EFI_UNDEFINED_29",       "EFI_UNDEFINED_30",
    "EFI_END_OF_FILE",          "EFI_INVALID_LANGUAGE",   "EFI_COMPROMISED_DATA",
};

// Bits 63 and 61 set; row n holds index n.
constexpr CHAR8 kClassANames[][25] = {
    "EFI_INTERRUPT_PENDING",
    "EFI_REQUEST_UNLOAD_IMAGE",
    "EFI_NOT_AVAILABLE_YET",
};

// Bits 63 and 62 set, bit 61 clear; row n - 1 holds index n.
constexpr CHAR8 kClassCNames[][25] = {
    "EFI_DBE_EOF",
    "EFI_DBE_BOF",
};

// Bits 63 and 61 clear; row n - 1 holds status n.
constexpr CHAR8 kWarningNames[][26] = {
    "EFI_WARN_UNKNOWN_GLYPH",
    "EFI_WARN_DELETE_FAILURE",
    "EFI_WARN_WRITE_FAILURE",
    "EFI_WARN_BUFFER_TOO_SMALL",
};

// Bit 61 set, bit 63 clear; row n holds index n.
constexpr CHAR8 kInterruptSourceWarningNames[][35] = {
    "EFI_WARN_INTERRUPT_SOURCE_PENDING",
    "EFI_WARN_INTERRUPT_SOURCE_QUIESCED",
};

template <typename Table>
constexpr UINT64 RowCount(const Table &Rows) {
  return sizeof(Rows) / sizeof(Rows[0]);
}

template <UINTN N>
constexpr UINTN TextLength(const CHAR8 (&)[N]) {
  return N - 1;
}

CHAR8 ToUpper(CHAR8 Character) {
  return (Character >= 'a' && Character <= 'z') ? (CHAR8)(Character - 'a' + 'A') : Character;
}

// The output position and the room. End is where the terminator goes once the room is used up;
// with no limit it is null, which the position never reaches.
struct CompactOutput {
  CHAR8 *Position;
  CHAR8 *End;

  BOOLEAN Full() const { return Position == End; }
  void Put(CHAR8 Character) {
    if (Position != End) *Position++ = Character;
  }
  void PutRepeated(CHAR8 Character, UINT32 Count) {
    for (; Count > 0 && Position != End; --Count) *Position++ = Character;
  }
  void PutText(const CHAR8 *Text, UINTN Length) {
    for (const CHAR8 *last = Text + Length; Text != last && Position != End; ++Text)
      *Position++ = *Text;
  }
  // A null string pointer prints nothing: the pointer is never read through.
  void PutString8(const CHAR8 *Text) {
    if (Text == NULL) return;
    for (; *Text != 0 && Position != End; ++Text) *Position++ = *Text;
  }
  void PutString16(const CHAR16 *Text) {
    if (Text == NULL) return;
    for (; *Text != 0 && Position != End; ++Text) *Position++ = (CHAR8)(*Text & 0xFF);
  }
};

// Size counts the terminator; the pointer is formed as an address so that a size beyond the
// address space wraps like the count it stands for and is never reached.
CHAR8 *EndOfRoom(CHAR8 *Destination, UINTN Size) {
  if (Size == 0) return NULL;
  return (CHAR8 *)((UINTN)Destination + (Size - 1));
}

// One conversion as read from the format.
struct CompactElement {
  CHAR8 Pad;
  UINT32 Width;
  BOOLEAN Long;      // an 'l' stood before the conversion character
  CHAR8 Conversion;  // 0 when the format ended inside the conversion
};

// The width digits of TextToInt32 without its blanks and sign, for the common '%8x' or '%02x'.
UINT32 ReadWidthDigits(const CHAR8 **Cursor) {
  constexpr UINT64 kSaturated = 0x80000000ULL;
  UINT64 value = 0;
  const CHAR8 *text = *Cursor;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (UINT64)(*text - '0');
    if (value > kSaturated) value = kSaturated;
  }
  *Cursor = text;
  return value >= kSaturated ? 2147483647U : (UINT32)value;
}

// Reads pad flag, width, 'l' and the conversion character that follow a '%'. Returns the
// position of the conversion character.
const CHAR8 *ParseConversion(const CHAR8 *Cursor, ArgList *Args, CompactElement *Element) {
  Element->Pad = ' ';
  if (*Cursor == '0') {
    Element->Pad = '0';
    ++Cursor;
  }
  CHAR8 next = *Cursor;
  if (next == '*') {
    Element->Width = (UINT32)Args->NextSlot();
    ++Cursor;
  } else if (next >= '0' && next <= '9') {
    Element->Width = ReadWidthDigits(&Cursor);
  } else if (next == ' ' || next == '\t' || next == '-' || next == '+') {
    Element->Width = (UINT32)TextToInt32(Cursor, &Cursor);
  } else {
    Element->Width = 0;
  }
  if (Element->Width > kLargestWidth) Element->Width = 0;

  Element->Long = *Cursor == 'l';
  if (Element->Long) ++Cursor;
  Element->Conversion = *Cursor;
  return Cursor;
}

// The pad characters stand in front of the whole number, sign included.
void PutNumber(CompactOutput *Out, const CompactElement &Element, INT64 Value, UINTN Base,
               BOOLEAN Is64, BOOLEAN UpperCase) {
  CHAR8 scratch[kCompactScratchSize];
  CHAR8 *last = NumberToText(Value, scratch, Base, Is64);
  UINT32 length = (UINT32)(last - scratch + 1);
  for (CHAR8 *low = scratch, *high = last; low < high; ++low, --high) {
    CHAR8 swap = *low;
    *low = *high;
    *high = swap;
  }
  if (UpperCase) {
    for (CHAR8 *cursor = scratch; cursor <= last; ++cursor) *cursor = ToUpper(*cursor);
  }
  if (length < Element.Width) Out->PutRepeated(Element.Pad, Element.Width - length);
  Out->PutText(scratch, length);
}

// Decimal digits are written from the end of the field backwards, so they need no turning round
// as NumberToText's do; the text is the same, the sign in front and the pad before it.
void PutDecimal(CompactOutput *Out, const CompactElement &Element, UINT64 Slot) {
  INT64 value = Element.Long ? (INT64)Slot : (INT64)(INT32)(UINT32)Slot;
  CHAR8 text[kCompactScratchSize];
  CHAR8 *end = text + sizeof text;
  CHAR8 *start = end;
  UINT64 magnitude = value < 0 ? 0 - (UINT64)value : (UINT64)value;
  do {
    *--start = (CHAR8)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--start = '-';
  UINT32 length = (UINT32)(end - start);
  if (length < Element.Width) Out->PutRepeated(Element.Pad, Element.Width - length);
  Out->PutText(start, length);
}

void PutHex(CompactOutput *Out, const CompactElement &Element, UINT64 Slot, BOOLEAN Is64,
            BOOLEAN UpperCase) {
  INT64 value = Is64 ? (INT64)Slot : (INT64)(INT32)(UINT32)Slot;
  PutNumber(Out, Element, value, 16, Is64, UpperCase);
}

// Writes Digits hexadecimal digits of Value, most significant first, at Text.
CHAR8 *HexField(CHAR8 *Text, UINT32 Value, UINTN Digits, const CHAR8 *Alphabet) {
  for (UINTN index = Digits; index > 0; --index) {
    Text[index - 1] = Alphabet[Value & 0xF];
    Value >>= 4;
  }
  return Text + Digits;
}

// The GUID as Data1-Data2-Data3-Data4[0..1]-Data4[2..7]. A null GUID pointer prints nothing,
// like a null string.
void PutGuid(CompactOutput *Out, const EFI_GUID *Guid, BOOLEAN UpperCase) {
  if (Guid == NULL) return;
  const CHAR8 *alphabet = UpperCase ? kUpperDigits : kLowerDigits;
  CHAR8 text[kGuidTextLength];
  CHAR8 *cursor = HexField(text, Guid->Data1, 8, alphabet);
  *cursor++ = '-';
  cursor = HexField(cursor, Guid->Data2, 4, alphabet);
  *cursor++ = '-';
  cursor = HexField(cursor, Guid->Data3, 4, alphabet);
  for (UINTN index = 0; index < 8; ++index) {
    if (index == 0 || index == 2) *cursor++ = '-';
    cursor = HexField(cursor, Guid->Data4[index], 2, alphabet);
  }
  Out->PutText(text, kGuidTextLength);
}

// The name, or "Status Code(" with the low 32 bits in upper-case hexadecimal and ")".
void PutStatus(CompactOutput *Out, UINT64 Status) {
  const CHAR8 *name = StatusName(Status);
  if (name != NULL) {
    Out->PutString8(name);
    return;
  }
  Out->PutText(kUnnamedStatusText, TextLength(kUnnamedStatusText));
  CHAR8 digits[8];
  UINT32 value = (UINT32)Status;
  UINTN count = 0;
  do {
    digits[7 - count++] = kUpperDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  Out->PutText(&digits[8 - count], count);
  Out->Put(')');
}

// Writes the conversion's text. Returns FALSE when the character is not a conversion (after an
// 'l', only the numeric ones are).
BOOLEAN PutConversion(CompactOutput *Out, const CompactElement &Element, ArgList *Args) {
  switch (Element.Conversion) {
    case 'd':
    case 'i':
      PutDecimal(Out, Element, Args->NextSlot());
      return TRUE;
    case 'x':
      PutHex(Out, Element, Args->NextSlot(), Element.Long, FALSE);
      return TRUE;
    case 'X':
      PutHex(Out, Element, Args->NextSlot(), Element.Long, TRUE);
      return TRUE;
    case 'p':
      PutHex(Out, Element, Args->NextSlot(), TRUE, TRUE);
      return TRUE;
    default:
      break;
  }
  if (Element.Long) return FALSE;
  switch (Element.Conversion) {
    case 's':
    case 'a':
      Out->PutString8((const CHAR8 *)(UINTN)Args->NextSlot());
      return TRUE;
    case 'S':
      Out->PutString16((const CHAR16 *)(UINTN)Args->NextSlot());
      return TRUE;
    case 'c':
      Out->Put((CHAR8)(Args->NextSlot() & 0xFF));
      return TRUE;
    case 'g':
    case 'G':
      PutGuid(Out, (const EFI_GUID *)(UINTN)Args->NextSlot(), Element.Conversion == 'G');
      return TRUE;
    case 'r':
      PutStatus(Out, Args->NextSlot());
      return TRUE;
    default:
      return FALSE;
  }
}

// Handles one '%' element; Cursor stands behind the '%'. Returns where the walk resumes.
const CHAR8 *FormatElement(CompactOutput *Out, const CHAR8 *Cursor, ArgList *Args) {
  if (*Cursor == '%') {
    Out->Put('%');
    return Cursor + 1;
  }
  CompactElement element;
  Cursor = ParseConversion(Cursor, Args, &element);
  // A '%' at the very end of the format gives nothing and ends the walk.
  if (element.Conversion == 0) return Cursor;
  // Any other character is an ordinary one.
  if (!PutConversion(Out, element, Args)) Out->Put(element.Conversion);
  return Cursor + 1;
}

// ---- Runs of ordinary characters, eight at a time --------------------------------------------
//
// Most of a format is ordinary characters. They are read a word of eight at a time; a word with
// no '%' and no zero byte is copied whole. A word may reach up to seven bytes past the format's
// terminator: it is read only where it stays inside one 4 KiB page, so it touches no memory but
// the page that holds the format's own bytes, and the bytes past the terminator are never used.
// AddressSanitizer would report those bytes, so the function that reads words is exempt from it.

constexpr UINT64 kEveryByte = 0x0101010101010101ULL;
constexpr UINT64 kHighBits = 0x8080808080808080ULL;
constexpr UINTN kPageSize = 4096;
constexpr UINTN kWordBytes = 8;

// Non-zero when a byte of Word is zero. Only the flag of the first zero byte is exact.
constexpr UINT64 ZeroBytes(UINT64 Word) {
  return (Word - kEveryByte) & ~Word & kHighBits;
}

// Whole words that can be read at Cursor without leaving its page, and at most Limit bytes.
UINTN WordsInPage(const CHAR8 *Cursor, UINTN Limit) {
  UINTN toPageEnd = kPageSize - ((UINTN)Cursor & (kPageSize - 1));
  return (toPageEnd < Limit ? toPageEnd : Limit) / kWordBytes;
}

// Copies ordinary characters up to the next '%', the end of the format or the end of the room:
// whole words while the room holds eight more, single characters before the end of the room or
// of a page.
__attribute__((no_sanitize("address"))) const CHAR8 *CopyPlainRun(CompactOutput *Out,
                                                                  const CHAR8 *Cursor) {
  CHAR8 *position = Out->Position;
  for (;;) {
    // With no limit End is null, and the room computed from it is larger than any text.
    for (UINTN words = WordsInPage(Cursor, (UINTN)Out->End - (UINTN)position); words > 0; --words) {
      UINT64 word = *(const UNALIGNED_UINT64 *)Cursor;
      UINT64 stops = ZeroBytes(word) | ZeroBytes(word ^ (kEveryByte * '%'));
      if (stops != 0) {
        // The run ends inside this word, at its first flagged byte.
        for (UINTN plain = (UINTN)__builtin_ctzll(stops) / 8; plain > 0; --plain)
          *position++ = *Cursor++;
        Out->Position = position;
        return Cursor;
      }
      *(UNALIGNED_UINT64 *)position = word;
      Cursor += kWordBytes;
      position += kWordBytes;
    }
    if (*Cursor == '%' || *Cursor == 0 || position == Out->End) break;
    *position++ = *Cursor++;
  }
  Out->Position = position;
  return Cursor;
}

}  // namespace

INT64 CompactPrintCore(CHAR8 *Destination, UINTN Size, const CHAR8 *Format, ArgList *Args) {
  if (Destination == NULL || Format == NULL) return -1;
  // A missing argument list reads like one with no arguments: every slot is 0.
  ArgList noArguments = {kNoSlots, 0, 0};
  if (Args == NULL) Args = &noArguments;

  CompactOutput out = {Destination, EndOfRoom(Destination, Size)};
  const CHAR8 *cursor = Format;
  for (;;) {
    cursor = CopyPlainRun(&out, cursor);
    if (*cursor == 0 || out.Full()) break;
    cursor = FormatElement(&out, cursor + 1, Args);
  }
  *out.Position = 0;
  return (INT64)(out.Position - Destination);
}

CHAR8 *NumberToText(INT64 Value, CHAR8 *Scratch, UINTN Base, BOOLEAN Is64) {
  if (Scratch == NULL) return NULL;
  BOOLEAN negative = Value < 0;
  UINT64 magnitude = (UINT64)Value;
  CHAR8 *cursor = Scratch;
  // Each base has its own loop, so that the compiler turns the division by the constant
  // radix into a multiplication or a shift.
  if (Base == 16) {
    if (negative && !Is64) magnitude &= 0xFFFFFFFFULL;
    do {
      *cursor++ = kLowerDigits[magnitude & 0xF];
      magnitude >>= 4;
    } while (magnitude != 0);
  } else {
    if (negative) magnitude = 0 - magnitude;  // also right for the smallest 64-bit value
    do {
      *cursor++ = (CHAR8)('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *cursor++ = '-';
  }
  *cursor = 0;
  return cursor - 1;
}

INT32 TextToInt32(const CHAR8 *Text, const CHAR8 **End) {
  if (Text == NULL) {
    if (End != NULL) *End = NULL;
    return 0;
  }
  while (*Text == ' ' || *Text == '\t') ++Text;
  BOOLEAN negative = FALSE;
  if (*Text == '-') {
    negative = TRUE;
    ++Text;
  }
  if (*Text == '+') ++Text;

  // Past 2^31 the result is saturated either way; holding the magnitude there keeps the
  // accumulation from overflowing however many digits follow.
  constexpr UINT64 kSaturated = 0x80000000ULL;
  UINT64 magnitude = 0;
  for (; *Text >= '0' && *Text <= '9'; ++Text) {
    magnitude = magnitude * 10 + (UINT64)(*Text - '0');
    if (magnitude > kSaturated) magnitude = kSaturated;
  }
  if (End != NULL) *End = Text;

  if (negative) {
    return (magnitude >= kSaturated) ? (INT32)(-2147483647 - 1) : -(INT32)magnitude;
  }
  return (magnitude >= kSaturated) ? (INT32)2147483647 : (INT32)magnitude;
}

const CHAR8 *StatusName(UINT64 Status) {
  if (Status == 0) return kSuccessName;
  UINT64 index = Status & ~(kStatusBit63 | kStatusBit62 | kStatusBit61);
  if ((Status & kStatusBit63) != 0) {
    if ((Status & kStatusBit61) != 0) {
      return index < RowCount(kClassANames) ? kClassANames[index] : NULL;
    }
    if ((Status & kStatusBit62) != 0) {
      return (index >= 1 && index <= RowCount(kClassCNames)) ? kClassCNames[index - 1] : NULL;
    }
    return (index >= 1 && index <= RowCount(kPlainErrorNames)) ? kPlainErrorNames[index - 1] : NULL;
  }
  if ((Status & kStatusBit61) != 0) {
    return index < RowCount(kInterruptSourceWarningNames) ? kInterruptSourceWarningNames[index]
                                                          : NULL;
  }
  return (Status >= 1 && Status <= RowCount(kWarningNames)) ? kWarningNames[Status - 1] : NULL;
}
