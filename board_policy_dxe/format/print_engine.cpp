// Full print engine, built as a pipeline. The walk over the format copies each run of ordinary
// characters straight to the output, turns each line end into its text, and parses each '%'
// element into a small record (flags, width, precision, conversion character), which is turned
// into an argument text and emitted. One writer owns the room and the output width (8-bit,
// 16-bit or count-only); every character it writes follows the FillChars rule.
#include "format/print_engine.h"

#include "common/byte_fields.h"

namespace {

// Backs the argument list of a call made without one: it has no slots, so every read gives 0.
constexpr UINT64 kNoSlots[1] = {0};

constexpr CHAR8 kDigits[] = "0123456789ABCDEF";

constexpr CHAR8 kNullString[] = "<null string>";
constexpr CHAR8 kNullGuid[] = "<null guid>";
constexpr CHAR8 kNullTime[] = "<null time>";
constexpr CHAR8 kLineEnd[] = "\r\n";
constexpr CHAR8 kCarriageReturn[] = "\r";

constexpr UINT64 kErrorBit = 1ULL << 63;
constexpr UINT64 kLastNamedWarning = 5;
constexpr UINT64 kLastNamedError = 33;

// Statuses 0 to 5 take rows 0 to 5; error n (bit 63 set, index n) takes row 5 + n.
constexpr const CHAR8 *kStatusTexts[kPrintStatusTextCount] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};

const CHAR8 *StatusText(UINT64 Status) {
  if ((Status & kErrorBit) == 0) {
    return Status <= kLastNamedWarning ? kStatusTexts[Status] : NULL;
  }
  UINT64 index = Status & ~kErrorBit;
  if (index >= 1 && index <= kLastNamedError) return kStatusTexts[kLastNamedWarning + index];
  return NULL;
}

template <typename T>
T Smaller(T First, T Second) {
  return First < Second ? First : Second;
}

// ---- 8-bit text, eight characters at a time ---------------------------------------------------
//
// An 8-bit format is read a word of eight characters at a time, both to measure it and to copy
// its runs of ordinary characters. A word may reach up to seven bytes past the format's
// terminator: it is read only where it stays inside one 4 KiB page, so it touches no memory but
// the page that holds the format's own bytes, and no byte past the terminator is used.
// AddressSanitizer would report those bytes, so the functions that read words are exempt from it.

constexpr UINT64 kEveryByte = 0x0101010101010101ULL;
constexpr UINT64 kHighBits = 0x8080808080808080ULL;
constexpr UINTN kPageSize = 4096;
constexpr UINTN kWordBytes = 8;

// Non-zero when a byte of Word is zero. Only the flag of the first zero byte is exact.
constexpr UINT64 ZeroBytes(UINT64 Word) {
  return (Word - kEveryByte) & ~Word & kHighBits;
}

// Non-zero when a byte of Word may start an element: '%', or a byte below 0x0E, which takes in
// line feed, carriage return and the zero character along with the other control characters.
// Only the flag of the first such byte is exact.
constexpr UINT64 ElementStartBytes(UINT64 Word) {
  return ((Word - kEveryByte * 0x0E) & ~Word & kHighBits) | ZeroBytes(Word ^ (kEveryByte * '%'));
}

constexpr UINTN FirstFlaggedByte(UINT64 Flags) {
  return (UINTN)__builtin_ctzll(Flags) / 8;
}

BOOLEAN IsElementStart(CHAR16 Character) {
  return Character == '%' || Character == '\n' || Character == '\r' || Character == 0;
}

BOOLEAN IsZero(CHAR16 Character) {
  return Character == 0;
}

// Whole words that can be read at At without leaving its page, and at most Limit bytes.
UINTN WordsInPage(const VOID *At, UINTN Limit) {
  return Smaller(kPageSize - ((UINTN)At & (kPageSize - 1)), Limit) / kWordBytes;
}

// The position of the first character of an 8-bit text at or after Position that Stops, looking
// at positions up to kPrintMaxLength only (kPrintMaxLength + 1 when none of them stops). Words
// are read where they stay inside their page and within those positions; Flagged marks the
// bytes of a word that may stop.
template <UINT64 (*Flagged)(UINT64), BOOLEAN (*Stops)(CHAR16)>
__attribute__((no_sanitize("address"))) UINTN ScanFormat(const CHAR8 *Text, UINTN Position) {
  while (Position <= kPrintMaxLength) {
    for (UINTN words = WordsInPage(Text + Position, kPrintMaxLength + 1 - Position); words > 0;
         --words) {
      UINT64 marks = Flagged(*(const UNALIGNED_UINT64 *)(Text + Position));
      if (marks != 0) {
        Position += FirstFlaggedByte(marks);
        break;
      }
      Position += kWordBytes;
    }
    if (Position > kPrintMaxLength) break;
    if (Stops((UINT8)Text[Position])) return Position;
    ++Position;
  }
  return kPrintMaxLength + 1;
}

// Copies Count 8-bit characters eight at a time; from eight on, the last word overlaps the one
// before it instead of ending in single characters.
void CopyNarrow(CHAR8 *Destination, const UINT8 *Text, UINTN Count) {
  if (Count < kWordBytes) {
    for (UINTN index = 0; index < Count; ++index) Destination[index] = (CHAR8)Text[index];
    return;
  }
  UINT64 last = *(const UNALIGNED_UINT64 *)(Text + Count - kWordBytes);
  for (UINTN index = 0; index + kWordBytes <= Count; index += kWordBytes) {
    *(UNALIGNED_UINT64 *)(Destination + index) = *(const UNALIGNED_UINT64 *)(Text + index);
  }
  *(UNALIGNED_UINT64 *)(Destination + Count - kWordBytes) = last;
}

// ---- Output ------------------------------------------------------------------------------------

// Owns the output: its position, its end (one character short of the buffer's end, so the
// terminator always fits), the output character width and the count of count-only mode. A run
// of characters is cut where the position reaches the end, as writing them one by one through
// FillChars would cut it; in count-only mode every character counts.
struct Writer {
  CHAR8 *Start;  // null when there is no buffer (count-only with Size 0)
  CHAR8 *Position;
  CHAR8 *End;
  UINTN Step;
  UINTN StepShift;  // bytes to characters: 0 for 8-bit output, 1 for 16-bit
  BOOLEAN CountOnly;
  UINTN Count;

  BOOLEAN HasRoom() const { return Start == NULL || Position < End; }
  // How many of Wanted characters are written.
  UINTN Fitting(UINTN Wanted) const {
    return Smaller(Wanted, (UINTN)(End - Position) >> StepShift);
  }

  void Repeat(INTN Times, CHAR16 Character) {
    if (Times <= 0) return;
    if (CountOnly) {
      Count += (UINTN)Times;
    } else {
      Position = FillChars(Position, End, (INTN)Fitting((UINTN)Times), Character, Step);
    }
  }
  void Put(CHAR16 Character) { Repeat(1, Character); }

  void Narrow(const UINT8 *Text, UINTN Length) {
    if (CountOnly) {
      Count += Length;
      return;
    }
    UINTN characters = Fitting(Length);
    if (Step == 1) {
      CopyNarrow(Position, Text, characters);
    } else {
      for (UINTN index = 0; index < characters; ++index) {
        Position[2 * index] = (CHAR8)Text[index];
        Position[2 * index + 1] = 0;
      }
    }
    Position += characters << StepShift;
  }

  // 16-bit characters stored low byte first, at any address.
  void Wide(const UINT8 *Text, UINTN Length) {
    if (CountOnly) {
      Count += Length;
      return;
    }
    UINTN characters = Fitting(Length);
    if (Step == 1) {
      // Fitting never gives more characters than the text's length, which ends at its first
      // 16-bit zero: the analyser cannot follow TextLength that far and takes the bytes past a
      // one-character text (%c) as read.
      for (UINTN index = 0; index < characters; ++index) {
        // NOLINTNEXTLINE(clang-analyzer-core.uninitialized.Assign)
        Position[index] = (CHAR8)Text[2 * index];
      }
    } else {
      for (UINTN index = 0; index < 2 * characters; ++index) Position[index] = (CHAR8)Text[index];
    }
    Position += characters << StepShift;
  }

  UINTN Finish() {
    if (CountOnly) return Count;
    Position[0] = 0;
    if (Step == 2) Position[1] = 0;
    return (UINTN)(Position - Start) >> StepShift;
  }
};

Writer StartWriter(VOID *Buffer, UINTN Size, UINTN Flags) {
  Writer out;
  out.StepShift = (Flags & kPrintWideOutput) != 0 ? 1 : 0;
  out.Step = (UINTN)1 << out.StepShift;
  out.CountOnly = (Flags & kPrintCountOnly) != 0;
  out.Count = 0;
  // Count-only with Size 0 ignores the buffer; count-only without a buffer counts without limit.
  if (Size > 0 && Buffer != NULL) {
    out.Start = (CHAR8 *)Buffer;
    out.End = out.Start + ((Size - 1) << out.StepShift);
  } else {
    out.Start = NULL;
    out.End = NULL;
  }
  out.Position = out.Start;
  return out;
}

// ---- Format reading ----------------------------------------------------------------------------

// Walks an 8-bit or a 16-bit format; a 16-bit character is stored low byte first and may sit at
// any address.
struct FormatReader {
  const UINT8 *Position;
  UINTN CharBytes;

  CHAR16 Current() const {
    if (CharBytes == 1) return Position[0];
    return (CHAR16)(Position[0] | (Position[1] << 8));
  }
  void Step() { Position += CharBytes; }
};

// A line feed takes a carriage return behind it along; a carriage return takes a line feed.
// Both pairs, and a lone line feed, give "\r\n"; a lone carriage return stays "\r".
inline const CHAR8 *TakeLineEnd(FormatReader *Reader, CHAR16 Character) {
  if (Character == '\n') {
    if (Reader->Current() == '\r') Reader->Step();
    return kLineEnd;
  }
  if (Reader->Current() == '\n') {
    Reader->Step();
    return kLineEnd;
  }
  return kCarriageReturn;
}

// An 8-bit format into 8-bit output: line ends as their text, ordinary characters in whole words
// while the room holds eight more and no byte of the word may start an element (a control
// character may only look like one), single characters otherwise; up to the next '%', the end
// of the format or the end of the room.
__attribute__((no_sanitize("address"))) void CopyText8(FormatReader *Reader, Writer *Out) {
  const UINT8 *text = Reader->Position;
  CHAR8 *position = Out->Position;
  CHAR8 *end = Out->End;
  while (position != end) {
    UINT8 character = *text;
    if (character == '%' || character == 0) break;
    ++text;
    if (character == '\n' || character == '\r') {
      // "\r\n" is cut after its '\r' when the room ends there.
      BOOLEAN pair = (character == '\n') || *text == '\n';
      if (*text == (UINT8)(character == '\n' ? '\r' : '\n')) ++text;
      *position++ = '\r';
      if (pair && position != end) *position++ = '\n';
      continue;
    }
    // This character, and the ordinary ones behind it a word at a time.
    *position++ = (CHAR8)character;
    for (UINTN words = WordsInPage(text, (UINTN)(end - position)); words > 0; --words) {
      UINT64 word = *(const UNALIGNED_UINT64 *)text;
      UINT64 starts = ElementStartBytes(word);
      if (starts != 0) {
        for (UINTN plain = FirstFlaggedByte(starts); plain > 0; --plain)
          *position++ = (CHAR8)*text++;
        break;
      }
      *(UNALIGNED_UINT64 *)position = word;
      text += kWordBytes;
      position += kWordBytes;
    }
  }
  Reader->Position = text;
  Out->Position = position;
}

// Ordinary characters, each as a one-character 16-bit text, and line ends, up to the next '%'
// or the end of the format or the room.
void CopyText(FormatReader *Reader, Writer *Out) {
  if (Reader->CharBytes == 1 && Out->Step == 1 && !Out->CountOnly) {
    CopyText8(Reader, Out);
    return;
  }
  for (CHAR16 character = Reader->Current(); character != '%' && character != 0 && Out->HasRoom();
       character = Reader->Current()) {
    Reader->Step();
    if (character == '\n' || character == '\r') {
      const CHAR8 *lineText = TakeLineEnd(Reader, character);
      Out->Narrow((const UINT8 *)lineText, lineText == kLineEnd ? 2 : 1);
    } else {
      Out->Put(character);
    }
  }
}

// One '%' element as parsed.
struct Element {
  BOOLEAN FormatEnd;  // the format ended inside the conversion
  UINTN Flags;
  UINTN Width;
  UINTN Precision;
  CHAR16 Character;       // the conversion character
  const CHAR8 *LineText;  // "\r\n" or "\r" when Character is a line end, else null
};

UINTN ReadDecimal(FormatReader *Reader) {
  UINTN value = 0;
  for (CHAR16 digit = Reader->Current(); digit >= '0' && digit <= '9'; digit = Reader->Current()) {
    value = value * 10 + (UINTN)(digit - '0');  // no overflow test: wraps like the slot would
    Reader->Step();
  }
  return value;
}

void SetWidthOrPrecision(Element *Parsed, UINTN Value) {
  if ((Parsed->Flags & kPrintPrecisionGiven) != 0) {
    Parsed->Precision = Value;
  } else {
    Parsed->Width = Value;
    Parsed->Flags |= kPrintPadToWidth;
  }
}

// Parses the attributes and the conversion character behind a '%' and leaves the reader on the
// next element (or on the zero character that ends the format).
Element ParseConversion(FormatReader *Reader, UINTN CallerFlags, ArgList *Args) {
  Element parsed = {FALSE, CallerFlags, 0, 1, 0, NULL};
  for (;;) {
    CHAR16 character = Reader->Current();
    switch (character) {
      case '-':
        parsed.Flags |= kPrintLeftJustify;
        break;
      case '+':
        parsed.Flags |= kPrintSignPrefix;
        break;
      case ' ':
        parsed.Flags |= kPrintBlankPrefix;
        break;
      case ',':
        parsed.Flags |= kPrintGrouping;
        break;
      case 'l':
      case 'L':
        parsed.Flags |= kPrintLong;
        break;
      case '.':
        parsed.Flags |= kPrintPrecisionGiven;
        break;
      case '*':
        SetWidthOrPrecision(&parsed, (UINTN)Args->NextSlot());
        break;
      case '0':
        if ((parsed.Flags & kPrintPrecisionGiven) == 0) parsed.Flags |= kPrintZeroFill;
        [[fallthrough]];
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        SetWidthOrPrecision(&parsed, ReadDecimal(Reader));
        continue;  // the reader already stands behind the number
      case 0:
        // The format ends inside the conversion: an empty text, and the walk stops here.
        parsed.FormatEnd = TRUE;
        parsed.Precision = 0;
        return parsed;
      default:
        parsed.Character = character;
        Reader->Step();
        if (character == '\n' || character == '\r') {
          parsed.LineText = TakeLineEnd(Reader, character);
        }
        return parsed;
    }
    Reader->Step();
  }
}

// ---- Argument text ----------------------------------------------------------------------------

// The text of one element, ready to emit. A number's digits stand most significant first at
// Text; Count then holds digits, separators and prefix.
struct ElementText {
  UINTN Flags;
  UINTN Width;
  UINTN Precision;
  const UINT8 *Text;
  BOOLEAN Wide;      // 16-bit characters
  BOOLEAN IsNumber;  // zero-pad mode: prefix, then zeros up to the precision
  UINTN Count;
  CHAR8 Prefix;  // 0 for none
  BOOLEAN Grouping;
  UINTN GroupPosition;
};

ElementText StartText(const Element &Parsed) {
  return ElementText{
      Parsed.Flags, Parsed.Width, Parsed.Precision, NULL, FALSE, FALSE, 0, 0, FALSE, 0};
}

void SetNarrowText(ElementText *Out, const CHAR8 *Text) {
  Out->Text = (const UINT8 *)Text;
  Out->Wide = FALSE;
}

void SetWideText(ElementText *Out, const VOID *Text) {
  Out->Text = (const UINT8 *)Text;
  Out->Wide = TRUE;
}

// A one-character 16-bit text kept in the value buffer.
void SetSingleCharacter(ElementText *Out, CHAR16 Character, CHAR8 *ValueBuffer) {
  ValueBuffer[0] = (CHAR8)(Character & 0xFF);
  ValueBuffer[1] = (CHAR8)(Character >> 8);
  ValueBuffer[2] = 0;
  ValueBuffer[3] = 0;
  SetWideText(Out, ValueBuffer);
}

void BuildStringText(ElementText *Out, CHAR16 Conversion, UINT64 Slot) {
  // Without a '.', the whole string is taken.
  if ((Out->Flags & kPrintPrecisionGiven) == 0) Out->Precision = 0;
  if (Slot == 0) {
    SetNarrowText(Out, kNullString);
  } else if (Conversion == 'a') {
    SetNarrowText(Out, (const CHAR8 *)(UINTN)Slot);
  } else {
    SetWideText(Out, (const VOID *)(UINTN)Slot);
  }
}

// Digits digits of Value in upper-case hexadecimal, leading zeros included; returns the end.
CHAR8 *HexField(CHAR8 *Text, UINT64 Value, UINTN Digits) {
  for (UINTN index = Digits; index > 0; --index) {
    Text[index - 1] = kDigits[Value & 0xF];
    Value >>= 4;
  }
  return Text + Digits;
}

// The decimal digits of Value, at least Digits of them with leading zeros; returns the end.
CHAR8 *DecimalField(CHAR8 *Text, UINT32 Value, UINTN Digits) {
  CHAR8 reversed[10];
  UINTN count = 0;
  do {
    reversed[count++] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (; Digits > count; --Digits) *Text++ = '0';
  while (count > 0) *Text++ = reversed[--count];
  return Text;
}

// Data1-Data2-Data3-Data4[0..1]-Data4[2..7], all digits upper case.
void BuildGuidText(ElementText *Out, const EFI_GUID *Guid, CHAR8 *ValueBuffer) {
  if (Guid == NULL) {
    SetNarrowText(Out, kNullGuid);
    return;
  }
  CHAR8 *cursor = HexField(ValueBuffer, Guid->Data1, 8);
  *cursor++ = '-';
  cursor = HexField(cursor, Guid->Data2, 4);
  *cursor++ = '-';
  cursor = HexField(cursor, Guid->Data3, 4);
  for (UINTN index = 0; index < 8; ++index) {
    if (index == 0 || index == 2) *cursor++ = '-';
    cursor = HexField(cursor, Guid->Data4[index], 2);
  }
  *cursor = 0;
  SetNarrowText(Out, ValueBuffer);
}

// Month/Day/Year  Hour:Minute, each field at least two digits and the year four.
void BuildTimeText(ElementText *Out, const EFI_TIME *Time, CHAR8 *ValueBuffer) {
  if (Time == NULL) {
    SetNarrowText(Out, kNullTime);
    return;
  }
  CHAR8 *cursor = DecimalField(ValueBuffer, Time->Month, 2);
  *cursor++ = '/';
  cursor = DecimalField(cursor, Time->Day, 2);
  *cursor++ = '/';
  cursor = DecimalField(cursor, Time->Year, 4);
  *cursor++ = ' ';
  *cursor++ = ' ';
  cursor = DecimalField(cursor, Time->Hour, 2);
  *cursor++ = ':';
  cursor = DecimalField(cursor, Time->Minute, 2);
  *cursor = 0;
  SetNarrowText(Out, ValueBuffer);
}

// A status without a text shows its low 32 bits as eight upper-case hexadecimal digits.
void BuildStatusText(ElementText *Out, UINT64 Status, CHAR8 *ValueBuffer) {
  const CHAR8 *text = StatusText(Status);
  if (text == NULL) {
    *HexField(ValueBuffer, (UINT32)Status, 8) = 0;
    text = ValueBuffer;
  }
  SetNarrowText(Out, text);
}

// %p is %X of a 64-bit value without sign, blank or zero prefix given; %X is %x with zero fill;
// %x is a hexadecimal %u; %u is an unsigned %d.
UINTN AdjustNumericFlags(UINTN Flags, CHAR16 Conversion) {
  switch (Conversion) {
    case 'p':
      Flags &= ~(kPrintSignPrefix | kPrintBlankPrefix | kPrintZeroFill);
      Flags |= kPrintLong;
      [[fallthrough]];
    case 'X':
      Flags |= kPrintZeroFill;
      [[fallthrough]];
    case 'x':
      Flags |= kPrintHex;
      [[fallthrough]];
    case 'u':
      if ((Flags & kPrintHex) == 0) {
        Flags &= ~kPrintSignPrefix;
        Flags |= kPrintUnsigned;
      }
      break;
    default:
      break;
  }
  return Flags;
}

// The digits of Magnitude written backwards from End, so that they read most significant first;
// returns the first. Each base has its own loop, so that the compiler turns the division by
// the constant radix into a multiplication or a shift.
CHAR8 *HexDigits(UINT64 Magnitude, CHAR8 *End) {
  do {
    *--End = kDigits[Magnitude & 0xF];
    Magnitude >>= 4;
  } while (Magnitude != 0);
  return End;
}

CHAR8 *DecimalDigits(UINT64 Magnitude, CHAR8 *End) {
  do {
    *--End = (CHAR8)('0' + Magnitude % 10);
    Magnitude /= 10;
  } while (Magnitude != 0);
  return End;
}

void BuildNumberText(ElementText *Out, CHAR16 Conversion, UINT64 Slot, CHAR8 *ValueBuffer) {
  UINTN flags = AdjustNumericFlags(Out->Flags, Conversion);
  INT64 value = (flags & kPrintLong) != 0 ? (INT64)Slot : (INT64)(INT32)(UINT32)Slot;

  // The prefix is chosen before the base, so '%+x' keeps its '+'.
  if ((flags & kPrintBlankPrefix) != 0) Out->Prefix = ' ';
  if ((flags & kPrintSignPrefix) != 0) Out->Prefix = '+';
  Out->Grouping = (flags & kPrintGrouping) != 0;

  UINT64 magnitude = (UINT64)value;
  CHAR8 *digitsEnd = ValueBuffer + kPrintValueBufferSize;
  CHAR8 *first;
  if ((flags & kPrintHex) != 0) {
    Out->Grouping = FALSE;
    if ((flags & kPrintLong) == 0 && value < 0) magnitude &= 0xFFFFFFFFULL;
    first = HexDigits(magnitude, digitsEnd);
  } else {
    if (Out->Grouping) {
      flags &= ~kPrintZeroFill;
      Out->Precision = 1;
    }
    if (value < 0 && (flags & kPrintUnsigned) == 0) {
      Out->Prefix = '-';
      flags |= kPrintSignPrefix;
      magnitude = 0 - magnitude;  // two's complement: the smallest 64-bit value stays exact
    } else if ((flags & kPrintUnsigned) != 0 && (flags & kPrintLong) == 0) {
      magnitude &= 0xFFFFFFFFULL;
    }
    first = DecimalDigits(magnitude, digitsEnd);
  }

  UINTN count = (UINTN)(digitsEnd - first);
  if (magnitude == 0 && Out->Precision == 0) count = 0;
  Out->GroupPosition = (3 - count % 3) % 3;
  if (Out->Grouping && count > 0) count += (count - 1) / 3;
  if (Out->Prefix != 0) {
    ++count;
    ++Out->Precision;
  }
  Out->Count = count;
  SetNarrowText(Out, first);
  Out->IsNumber = TRUE;
  if ((flags & (kPrintZeroFill | kPrintLeftJustify | kPrintPadToWidth | kPrintPrecisionGiven)) ==
      (kPrintZeroFill | kPrintPadToWidth)) {
    Out->Precision = Out->Width;
  }
  Out->Flags = flags;
}

ElementText BuildText(const Element &Parsed, ArgList *Args, CHAR8 *ValueBuffer) {
  ElementText out = StartText(Parsed);
  if (Parsed.FormatEnd) {
    SetNarrowText(&out, "");
    return out;
  }
  if (Parsed.LineText != NULL) {
    SetNarrowText(&out, Parsed.LineText);
    return out;
  }
  switch (Parsed.Character) {
    case 'a':
    case 's':
    case 'S':
      BuildStringText(&out, Parsed.Character, Args->NextSlot());
      break;
    case 'c':
      SetSingleCharacter(&out, (CHAR16)(Args->NextSlot() & 0xFFFF), ValueBuffer);
      break;
    case 'g':
      BuildGuidText(&out, (const EFI_GUID *)(UINTN)Args->NextSlot(), ValueBuffer);
      break;
    case 't':
      BuildTimeText(&out, (const EFI_TIME *)(UINTN)Args->NextSlot(), ValueBuffer);
      break;
    case 'r':
      BuildStatusText(&out, Args->NextSlot(), ValueBuffer);
      break;
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
      BuildNumberText(&out, Parsed.Character, Args->NextSlot(), ValueBuffer);
      break;
    default:
      // Not a conversion ('%' included): the character itself.
      SetSingleCharacter(&out, Parsed.Character, ValueBuffer);
      break;
  }
  return out;
}

// ---- Emitting an element -----------------------------------------------------------------------

// Characters of a text up to its zero character, and never beyond Limit.
UINTN TextLength(const UINT8 *Text, BOOLEAN Wide, UINTN Limit) {
  UINTN length = 0;
  if (Wide) {
    while (length < Limit && (Text[2 * length] | Text[2 * length + 1]) != 0) ++length;
  } else {
    while (length < Limit && Text[length] != 0) ++length;
  }
  return length;
}

// A grouped number one character at a time: a ',' after every third digit from the right,
// where the group position says so and the count is not reached.
void EmitGroupedDigits(Writer *Out, const ElementText &Text, UINTN Count) {
  const UINT8 *digit = Text.Text;
  UINTN index = (Text.Prefix != 0) ? 1 : 0;  // the prefix was counted in Count
  UINTN groupPosition = Text.GroupPosition;
  while (index < Count && Out->HasRoom()) {
    Out->Put(*digit++);
    ++index;
    if (++groupPosition == 3) {
      groupPosition = 0;
      ++index;
      if (index < Count) Out->Put(',');
    }
  }
}

void EmitCharacters(Writer *Out, const ElementText &Text, UINTN Count) {
  if (Text.IsNumber) {
    if (Text.Grouping) {
      EmitGroupedDigits(Out, Text, Count);
    } else {
      Out->Narrow(Text.Text, Text.Prefix != 0 ? Count - 1 : Count);
    }
  } else if (Text.Wide) {
    Out->Wide(Text.Text, Count);
  } else {
    Out->Narrow(Text.Text, Count);
  }
}

void EmitElement(Writer *Out, const ElementText &Text) {
  UINTN count = Text.Count;
  if (!Text.IsNumber) {
    UINTN limit = (Text.Flags & kPrintPrecisionGiven) != 0 ? Text.Precision : (UINTN)-1;
    count = TextLength(Text.Text, Text.Wide, limit);
  }
  UINTN precision = Text.Precision > count ? Text.Precision : count;
  BOOLEAN padToWidth = (Text.Flags & kPrintPadToWidth) != 0;
  BOOLEAN leftJustify = (Text.Flags & kPrintLeftJustify) != 0;
  // A width below the text's length gives a negative run, which emits nothing.
  INTN widthPad = (INTN)(Text.Width - precision);
  INTN precisionPad = (INTN)(precision - count);

  if (padToWidth && !leftJustify) Out->Repeat(widthPad, ' ');
  if (Text.IsNumber) {
    if (Text.Prefix != 0) Out->Put((UINT8)Text.Prefix);
    Out->Repeat(precisionPad, '0');
  } else {
    Out->Repeat(precisionPad, ' ');
  }
  EmitCharacters(Out, Text, count);
  if (padToWidth && leftJustify) Out->Repeat(widthPad, ' ');
}

// Measures the format as BoundedAsciiLength or BoundedWideLength does: a length above
// kPrintMaxLength means the engine refuses it. For an 8-bit format the same reading finds the
// ordinary characters in front of its first element, so that the walk copies them without
// looking at them again.
__attribute__((no_sanitize("address"))) UINTN MeasureFormat(const VOID *Format, UINTN Flags,
                                                            UINTN *PlainPrefix) {
  *PlainPrefix = 0;
  if ((Flags & kPrintWideFormat) != 0) return BoundedWideLength((const CHAR16 *)Format);
  if (Format == NULL) return 0;
  *PlainPrefix = ScanFormat<ElementStartBytes, IsElementStart>((const CHAR8 *)Format, 0);
  return ScanFormat<ZeroBytes, IsZero>((const CHAR8 *)Format, *PlainPrefix);
}

// One '%' element, the reader behind its '%': parsed, turned into its text and emitted. The
// writer is worked on as a local copy, which the compiler keeps in registers although every
// character written could, as far as it knows, change the writer.
void FormatElement(FormatReader *Reader, Writer *Out, UINTN Flags, ArgList *Args,
                   CHAR8 *ValueBuffer) {
  Writer local = *Out;
  Element parsed = ParseConversion(Reader, Flags, Args);
  EmitElement(&local, BuildText(parsed, Args, ValueBuffer));
  *Out = local;
}

// A "%d" with no flags, width or precision: its 32-bit value's digits behind a '-' when it is
// negative, cut at the end of the room, as the general path writes them.
void PutPlainDecimal(Writer *Out, UINT64 Slot) {
  INT64 value = (INT64)(INT32)(UINT32)Slot;
  CHAR8 text[12];
  CHAR8 *end = text + sizeof text;
  CHAR8 *first = DecimalDigits(value < 0 ? 0 - (UINT64)value : (UINT64)value, end);
  if (value < 0) *--first = '-';
  UINTN count = Smaller((UINTN)(end - first), (UINTN)(Out->End - Out->Position));
  for (UINTN index = 0; index < count; ++index) Out->Position[index] = first[index];
  Out->Position += count;
}

// Every mode but the common one: 16-bit format or output, or count-only.
UINTN Walk(Writer *Out, FormatReader *Reader, UINTN Flags, UINTN PlainPrefix, ArgList *Args) {
  if (PlainPrefix > 0 && Out->HasRoom()) {
    Out->Narrow(Reader->Position, PlainPrefix);
    Reader->Position += PlainPrefix;
  }
  CHAR8 valueBuffer[kPrintValueBufferSize];
  while (Out->HasRoom()) {
    CHAR16 character = Reader->Current();
    if (character == 0) break;
    if (character == '%') {
      Reader->Step();
      FormatElement(Reader, Out, Flags, Args, valueBuffer);
    } else {
      CopyText(Reader, Out);
    }
  }
  return Out->Finish();
}

// The common mode, that of every call the firmware makes: an 8-bit format into an 8-bit buffer.
// The same walk without the questions the other modes ask of every run of text.
UINTN WalkNarrow(Writer *Out, FormatReader *Reader, UINTN PlainPrefix, ArgList *Args) {
  UINTN copied = Smaller(PlainPrefix, (UINTN)(Out->End - Out->Position));
  CopyNarrow(Out->Position, Reader->Position, copied);
  Out->Position += copied;
  Reader->Position += PlainPrefix;
  CHAR8 valueBuffer[kPrintValueBufferSize];
  while (Out->Position != Out->End) {
    UINT8 character = *Reader->Position;
    if (character == 0) break;
    if (character == '%') {
      Reader->Step();
      // "%d" alone, the most common element, straight to the output.
      if (*Reader->Position == 'd') {
        Reader->Step();
        PutPlainDecimal(Out, Args->NextSlot());
        continue;
      }
      FormatElement(Reader, Out, 0, Args, valueBuffer);
    } else if (character == '\n' && Out->End - Out->Position >= 2) {
      // A line end with room for its two characters, as CopyText8 writes it.
      Reader->Step();
      if (*Reader->Position == '\r') Reader->Step();
      Out->Position[0] = '\r';
      Out->Position[1] = '\n';
      Out->Position += 2;
    } else {
      CopyText8(Reader, Out);
    }
  }
  *Out->Position = 0;
  return (UINTN)(Out->Position - Out->Start);
}

}  // namespace

UINTN PrintEngine(VOID *Buffer, UINTN Size, UINTN Flags, const VOID *Format, ArgList *Args) {
  BOOLEAN countOnly = (Flags & kPrintCountOnly) != 0;
  if (Size > 0 && !countOnly && Buffer == NULL) return 0;
  if ((Size > 0 || countOnly) && Format == NULL) return 0;
  if (Size > kPrintMaxLength) return 0;
  UINTN plainPrefix;
  if (MeasureFormat(Format, Flags, &plainPrefix) > kPrintMaxLength) return 0;
  if (!countOnly && Size == 0) return 0;

  Flags &= kPrintCallerFlags;
  // A missing argument list reads like one with no arguments: every slot is 0.
  ArgList noArguments = {kNoSlots, 0, 0};
  if (Args == NULL) Args = &noArguments;

  Writer out = StartWriter(Buffer, Size, Flags);
  FormatReader reader = {(const UINT8 *)Format, (Flags & kPrintWideFormat) != 0 ? (UINTN)2 : 1};
  if (Flags == 0) return WalkNarrow(&out, &reader, plainPrefix, Args);
  return Walk(&out, &reader, Flags, plainPrefix, Args);
}

UINTN PrintToBufferVa(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ArgList *Args) {
  return PrintEngine(Buffer, Size, 0, Format, Args);
}

CHAR8 *FillChars(CHAR8 *Buffer, const CHAR8 *End, INTN Count, CHAR16 Character, UINTN Step) {
  UINTN stride = (Step == 2) ? 2 : 1;
  // Only whole characters are written: a 16-bit character never straddles End.
  for (; Count > 0 && Buffer < End && (UINTN)(End - Buffer) >= stride; --Count) {
    Buffer[0] = (CHAR8)(Character & 0xFF);
    if (stride == 2) Buffer[1] = (CHAR8)(Character >> 8);
    Buffer += stride;
  }
  return Buffer;
}

UINTN BoundedAsciiLength(const CHAR8 *Text) {
  if (Text == NULL) return 0;
  for (UINTN length = 0; length <= kPrintMaxLength; ++length) {
    if (Text[length] == 0) return length;
  }
  return kPrintMaxLength + 1;
}

UINTN BoundedWideLength(const CHAR16 *Text) {
  if (Text == NULL) return 0;
  // Read byte by byte: a 16-bit format may sit at an odd address.
  const UINT8 *bytes = (const UINT8 *)Text;
  for (UINTN length = 0; length <= kPrintMaxLength; ++length) {
    if ((bytes[2 * length] | bytes[2 * length + 1]) == 0) return length;
  }
  return kPrintMaxLength + 1;
}
