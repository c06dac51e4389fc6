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
  UINT64 Index = Status & ~kErrorBit;
  if (Index >= 1 && Index <= kLastNamedError) return kStatusTexts[kLastNamedWarning + Index];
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
    for (UINTN Words = WordsInPage(Text + Position, kPrintMaxLength + 1 - Position); Words > 0;
         --Words) {
      UINT64 Marks = Flagged(*(const UNALIGNED_UINT64 *)(Text + Position));
      if (Marks != 0) {
        Position += FirstFlaggedByte(Marks);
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
    for (UINTN Index = 0; Index < Count; ++Index) Destination[Index] = (CHAR8)Text[Index];
    return;
  }
  UINT64 Last = *(const UNALIGNED_UINT64 *)(Text + Count - kWordBytes);
  for (UINTN Index = 0; Index + kWordBytes <= Count; Index += kWordBytes) {
    *(UNALIGNED_UINT64 *)(Destination + Index) = *(const UNALIGNED_UINT64 *)(Text + Index);
  }
  *(UNALIGNED_UINT64 *)(Destination + Count - kWordBytes) = Last;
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
    UINTN Characters = Fitting(Length);
    if (Step == 1) {
      CopyNarrow(Position, Text, Characters);
    } else {
      for (UINTN Index = 0; Index < Characters; ++Index) {
        Position[2 * Index] = (CHAR8)Text[Index];
        Position[2 * Index + 1] = 0;
      }
    }
    Position += Characters << StepShift;
  }

  // 16-bit characters stored low byte first, at any address.
  void Wide(const UINT8 *Text, UINTN Length) {
    if (CountOnly) {
      Count += Length;
      return;
    }
    UINTN Characters = Fitting(Length);
    if (Step == 1) {
      for (UINTN Index = 0; Index < Characters; ++Index) Position[Index] = (CHAR8)Text[2 * Index];
    } else {
      for (UINTN Index = 0; Index < 2 * Characters; ++Index) Position[Index] = (CHAR8)Text[Index];
    }
    Position += Characters << StepShift;
  }

  UINTN Finish() {
    if (CountOnly) return Count;
    Position[0] = 0;
    if (Step == 2) Position[1] = 0;
    return (UINTN)(Position - Start) >> StepShift;
  }
};

Writer StartWriter(VOID *Buffer, UINTN Size, UINTN Flags) {
  Writer Out;
  Out.StepShift = (Flags & kPrintWideOutput) != 0 ? 1 : 0;
  Out.Step = (UINTN)1 << Out.StepShift;
  Out.CountOnly = (Flags & kPrintCountOnly) != 0;
  Out.Count = 0;
  // Count-only with Size 0 ignores the buffer; count-only without a buffer counts without limit.
  if (Size > 0 && Buffer != NULL) {
    Out.Start = (CHAR8 *)Buffer;
    Out.End = Out.Start + ((Size - 1) << Out.StepShift);
  } else {
    Out.Start = NULL;
    Out.End = NULL;
  }
  Out.Position = Out.Start;
  return Out;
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
  const UINT8 *Text = Reader->Position;
  CHAR8 *Position = Out->Position;
  CHAR8 *End = Out->End;
  while (Position != End) {
    UINT8 Character = *Text;
    if (Character == '%' || Character == 0) break;
    ++Text;
    if (Character == '\n' || Character == '\r') {
      // "\r\n" is cut after its '\r' when the room ends there.
      BOOLEAN Pair = (Character == '\n') || *Text == '\n';
      if (*Text == (Character == '\n' ? '\r' : '\n')) ++Text;
      *Position++ = '\r';
      if (Pair && Position != End) *Position++ = '\n';
      continue;
    }
    // This character, and the ordinary ones behind it a word at a time.
    *Position++ = (CHAR8)Character;
    for (UINTN Words = WordsInPage(Text, (UINTN)(End - Position)); Words > 0; --Words) {
      UINT64 Word = *(const UNALIGNED_UINT64 *)Text;
      UINT64 Starts = ElementStartBytes(Word);
      if (Starts != 0) {
        for (UINTN Plain = FirstFlaggedByte(Starts); Plain > 0; --Plain) *Position++ = *Text++;
        break;
      }
      *(UNALIGNED_UINT64 *)Position = Word;
      Text += kWordBytes;
      Position += kWordBytes;
    }
  }
  Reader->Position = Text;
  Out->Position = Position;
}

// Ordinary characters, each as a one-character 16-bit text, and line ends, up to the next '%'
// or the end of the format or the room.
void CopyText(FormatReader *Reader, Writer *Out) {
  if (Reader->CharBytes == 1 && Out->Step == 1 && !Out->CountOnly) {
    CopyText8(Reader, Out);
    return;
  }
  for (CHAR16 Character = Reader->Current(); Character != '%' && Character != 0 && Out->HasRoom();
       Character = Reader->Current()) {
    Reader->Step();
    if (Character == '\n' || Character == '\r') {
      const CHAR8 *LineText = TakeLineEnd(Reader, Character);
      Out->Narrow((const UINT8 *)LineText, LineText == kLineEnd ? 2 : 1);
    } else {
      Out->Put(Character);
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
  UINTN Value = 0;
  for (CHAR16 Digit = Reader->Current(); Digit >= '0' && Digit <= '9'; Digit = Reader->Current()) {
    Value = Value * 10 + (UINTN)(Digit - '0');  // no overflow test: wraps like the slot would
    Reader->Step();
  }
  return Value;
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
  Element Parsed = {FALSE, CallerFlags, 0, 1, 0, NULL};
  for (;;) {
    CHAR16 Character = Reader->Current();
    switch (Character) {
      case '-':
        Parsed.Flags |= kPrintLeftJustify;
        break;
      case '+':
        Parsed.Flags |= kPrintSignPrefix;
        break;
      case ' ':
        Parsed.Flags |= kPrintBlankPrefix;
        break;
      case ',':
        Parsed.Flags |= kPrintGrouping;
        break;
      case 'l':
      case 'L':
        Parsed.Flags |= kPrintLong;
        break;
      case '.':
        Parsed.Flags |= kPrintPrecisionGiven;
        break;
      case '*':
        SetWidthOrPrecision(&Parsed, (UINTN)Args->NextSlot());
        break;
      case '0':
        if ((Parsed.Flags & kPrintPrecisionGiven) == 0) Parsed.Flags |= kPrintZeroFill;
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
        SetWidthOrPrecision(&Parsed, ReadDecimal(Reader));
        continue;  // the reader already stands behind the number
      case 0:
        // The format ends inside the conversion: an empty text, and the walk stops here.
        Parsed.FormatEnd = TRUE;
        Parsed.Precision = 0;
        return Parsed;
      default:
        Parsed.Character = Character;
        Reader->Step();
        if (Character == '\n' || Character == '\r') {
          Parsed.LineText = TakeLineEnd(Reader, Character);
        }
        return Parsed;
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
  for (UINTN Index = Digits; Index > 0; --Index) {
    Text[Index - 1] = kDigits[Value & 0xF];
    Value >>= 4;
  }
  return Text + Digits;
}

// The decimal digits of Value, at least Digits of them with leading zeros; returns the end.
CHAR8 *DecimalField(CHAR8 *Text, UINT32 Value, UINTN Digits) {
  CHAR8 Reversed[10];
  UINTN Count = 0;
  do {
    Reversed[Count++] = (CHAR8)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  for (; Digits > Count; --Digits) *Text++ = '0';
  while (Count > 0) *Text++ = Reversed[--Count];
  return Text;
}

// Data1-Data2-Data3-Data4[0..1]-Data4[2..7], all digits upper case.
void BuildGuidText(ElementText *Out, const EFI_GUID *Guid, CHAR8 *ValueBuffer) {
  if (Guid == NULL) {
    SetNarrowText(Out, kNullGuid);
    return;
  }
  CHAR8 *Cursor = HexField(ValueBuffer, Guid->Data1, 8);
  *Cursor++ = '-';
  Cursor = HexField(Cursor, Guid->Data2, 4);
  *Cursor++ = '-';
  Cursor = HexField(Cursor, Guid->Data3, 4);
  for (UINTN Index = 0; Index < 8; ++Index) {
    if (Index == 0 || Index == 2) *Cursor++ = '-';
    Cursor = HexField(Cursor, Guid->Data4[Index], 2);
  }
  *Cursor = 0;
  SetNarrowText(Out, ValueBuffer);
}

// Month/Day/Year  Hour:Minute, each field at least two digits and the year four.
void BuildTimeText(ElementText *Out, const EFI_TIME *Time, CHAR8 *ValueBuffer) {
  if (Time == NULL) {
    SetNarrowText(Out, kNullTime);
    return;
  }
  CHAR8 *Cursor = DecimalField(ValueBuffer, Time->Month, 2);
  *Cursor++ = '/';
  Cursor = DecimalField(Cursor, Time->Day, 2);
  *Cursor++ = '/';
  Cursor = DecimalField(Cursor, Time->Year, 4);
  *Cursor++ = ' ';
  *Cursor++ = ' ';
  Cursor = DecimalField(Cursor, Time->Hour, 2);
  *Cursor++ = ':';
  Cursor = DecimalField(Cursor, Time->Minute, 2);
  *Cursor = 0;
  SetNarrowText(Out, ValueBuffer);
}

// A status without a text shows its low 32 bits as eight upper-case hexadecimal digits.
void BuildStatusText(ElementText *Out, UINT64 Status, CHAR8 *ValueBuffer) {
  const CHAR8 *Text = StatusText(Status);
  if (Text == NULL) {
    *HexField(ValueBuffer, (UINT32)Status, 8) = 0;
    Text = ValueBuffer;
  }
  SetNarrowText(Out, Text);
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
  UINTN Flags = AdjustNumericFlags(Out->Flags, Conversion);
  INT64 Value = (Flags & kPrintLong) != 0 ? (INT64)Slot : (INT64)(INT32)(UINT32)Slot;

  // The prefix is chosen before the base, so '%+x' keeps its '+'.
  if ((Flags & kPrintBlankPrefix) != 0) Out->Prefix = ' ';
  if ((Flags & kPrintSignPrefix) != 0) Out->Prefix = '+';
  Out->Grouping = (Flags & kPrintGrouping) != 0;

  UINT64 Magnitude = (UINT64)Value;
  CHAR8 *DigitsEnd = ValueBuffer + kPrintValueBufferSize;
  CHAR8 *First;
  if ((Flags & kPrintHex) != 0) {
    Out->Grouping = FALSE;
    if ((Flags & kPrintLong) == 0 && Value < 0) Magnitude &= 0xFFFFFFFFULL;
    First = HexDigits(Magnitude, DigitsEnd);
  } else {
    if (Out->Grouping) {
      Flags &= ~kPrintZeroFill;
      Out->Precision = 1;
    }
    if (Value < 0 && (Flags & kPrintUnsigned) == 0) {
      Out->Prefix = '-';
      Flags |= kPrintSignPrefix;
      Magnitude = 0 - Magnitude;  // two's complement: the smallest 64-bit value stays exact
    } else if ((Flags & kPrintUnsigned) != 0 && (Flags & kPrintLong) == 0) {
      Magnitude &= 0xFFFFFFFFULL;
    }
    First = DecimalDigits(Magnitude, DigitsEnd);
  }

  UINTN Count = (UINTN)(DigitsEnd - First);
  if (Magnitude == 0 && Out->Precision == 0) Count = 0;
  Out->GroupPosition = (3 - Count % 3) % 3;
  if (Out->Grouping && Count > 0) Count += (Count - 1) / 3;
  if (Out->Prefix != 0) {
    ++Count;
    ++Out->Precision;
  }
  Out->Count = Count;
  SetNarrowText(Out, First);
  Out->IsNumber = TRUE;
  if ((Flags & (kPrintZeroFill | kPrintLeftJustify | kPrintPadToWidth | kPrintPrecisionGiven)) ==
      (kPrintZeroFill | kPrintPadToWidth)) {
    Out->Precision = Out->Width;
  }
  Out->Flags = Flags;
}

ElementText BuildText(const Element &Parsed, ArgList *Args, CHAR8 *ValueBuffer) {
  ElementText Out = StartText(Parsed);
  if (Parsed.FormatEnd) {
    SetNarrowText(&Out, "");
    return Out;
  }
  if (Parsed.LineText != NULL) {
    SetNarrowText(&Out, Parsed.LineText);
    return Out;
  }
  switch (Parsed.Character) {
    case 'a':
    case 's':
    case 'S':
      BuildStringText(&Out, Parsed.Character, Args->NextSlot());
      break;
    case 'c':
      SetSingleCharacter(&Out, (CHAR16)(Args->NextSlot() & 0xFFFF), ValueBuffer);
      break;
    case 'g':
      BuildGuidText(&Out, (const EFI_GUID *)(UINTN)Args->NextSlot(), ValueBuffer);
      break;
    case 't':
      BuildTimeText(&Out, (const EFI_TIME *)(UINTN)Args->NextSlot(), ValueBuffer);
      break;
    case 'r':
      BuildStatusText(&Out, Args->NextSlot(), ValueBuffer);
      break;
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
      BuildNumberText(&Out, Parsed.Character, Args->NextSlot(), ValueBuffer);
      break;
    default:
      // Not a conversion ('%' included): the character itself.
      SetSingleCharacter(&Out, Parsed.Character, ValueBuffer);
      break;
  }
  return Out;
}

// ---- Emitting an element -----------------------------------------------------------------------

// Characters of a text up to its zero character, and never beyond Limit.
UINTN TextLength(const UINT8 *Text, BOOLEAN Wide, UINTN Limit) {
  UINTN Length = 0;
  if (Wide) {
    while (Length < Limit && (Text[2 * Length] | Text[2 * Length + 1]) != 0) ++Length;
  } else {
    while (Length < Limit && Text[Length] != 0) ++Length;
  }
  return Length;
}

// A grouped number one character at a time: a ',' after every third digit from the right,
// where the group position says so and the count is not reached.
void EmitGroupedDigits(Writer *Out, const ElementText &Text, UINTN Count) {
  const UINT8 *Digit = Text.Text;
  UINTN Index = (Text.Prefix != 0) ? 1 : 0;  // the prefix was counted in Count
  UINTN GroupPosition = Text.GroupPosition;
  while (Index < Count && Out->HasRoom()) {
    Out->Put(*Digit++);
    ++Index;
    if (++GroupPosition == 3) {
      GroupPosition = 0;
      ++Index;
      if (Index < Count) Out->Put(',');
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
  UINTN Count = Text.Count;
  if (!Text.IsNumber) {
    UINTN Limit = (Text.Flags & kPrintPrecisionGiven) != 0 ? Text.Precision : (UINTN)-1;
    Count = TextLength(Text.Text, Text.Wide, Limit);
  }
  UINTN Precision = Text.Precision > Count ? Text.Precision : Count;
  BOOLEAN PadToWidth = (Text.Flags & kPrintPadToWidth) != 0;
  BOOLEAN LeftJustify = (Text.Flags & kPrintLeftJustify) != 0;
  // A width below the text's length gives a negative run, which emits nothing.
  INTN WidthPad = (INTN)(Text.Width - Precision);
  INTN PrecisionPad = (INTN)(Precision - Count);

  if (PadToWidth && !LeftJustify) Out->Repeat(WidthPad, ' ');
  if (Text.IsNumber) {
    if (Text.Prefix != 0) Out->Put((UINT8)Text.Prefix);
    Out->Repeat(PrecisionPad, '0');
  } else {
    Out->Repeat(PrecisionPad, ' ');
  }
  EmitCharacters(Out, Text, Count);
  if (PadToWidth && LeftJustify) Out->Repeat(WidthPad, ' ');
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
  Writer Local = *Out;
  Element Parsed = ParseConversion(Reader, Flags, Args);
  EmitElement(&Local, BuildText(Parsed, Args, ValueBuffer));
  *Out = Local;
}

// Every mode but the common one: 16-bit format or output, or count-only.
UINTN Walk(Writer *Out, FormatReader *Reader, UINTN Flags, UINTN PlainPrefix, ArgList *Args) {
  if (PlainPrefix > 0 && Out->HasRoom()) {
    Out->Narrow(Reader->Position, PlainPrefix);
    Reader->Position += PlainPrefix;
  }
  CHAR8 ValueBuffer[kPrintValueBufferSize];
  while (Out->HasRoom()) {
    CHAR16 Character = Reader->Current();
    if (Character == 0) break;
    if (Character == '%') {
      Reader->Step();
      FormatElement(Reader, Out, Flags, Args, ValueBuffer);
    } else {
      CopyText(Reader, Out);
    }
  }
  return Out->Finish();
}

// The common mode, that of every call the firmware makes: an 8-bit format into an 8-bit buffer.
// The same walk without the questions the other modes ask of every run of text.
UINTN WalkNarrow(Writer *Out, FormatReader *Reader, UINTN PlainPrefix, ArgList *Args) {
  UINTN Copied = Smaller(PlainPrefix, (UINTN)(Out->End - Out->Position));
  CopyNarrow(Out->Position, Reader->Position, Copied);
  Out->Position += Copied;
  Reader->Position += PlainPrefix;
  CHAR8 ValueBuffer[kPrintValueBufferSize];
  while (Out->Position != Out->End) {
    UINT8 Character = *Reader->Position;
    if (Character == 0) break;
    if (Character == '%') {
      Reader->Step();
      FormatElement(Reader, Out, 0, Args, ValueBuffer);
    } else {
      CopyText8(Reader, Out);
    }
  }
  *Out->Position = 0;
  return (UINTN)(Out->Position - Out->Start);
}

}  // namespace

UINTN PrintEngine(VOID *Buffer, UINTN Size, UINTN Flags, const VOID *Format, ArgList *Args) {
  BOOLEAN CountOnly = (Flags & kPrintCountOnly) != 0;
  if (Size > 0 && !CountOnly && Buffer == NULL) return 0;
  if ((Size > 0 || CountOnly) && Format == NULL) return 0;
  if (Size > kPrintMaxLength) return 0;
  UINTN PlainPrefix;
  if (MeasureFormat(Format, Flags, &PlainPrefix) > kPrintMaxLength) return 0;
  if (!CountOnly && Size == 0) return 0;

  Flags &= kPrintCallerFlags;
  // A missing argument list reads like one with no arguments: every slot is 0.
  ArgList NoArguments = {kNoSlots, 0, 0};
  if (Args == NULL) Args = &NoArguments;

  Writer Out = StartWriter(Buffer, Size, Flags);
  FormatReader Reader = {(const UINT8 *)Format, (Flags & kPrintWideFormat) != 0 ? (UINTN)2 : 1};
  if (Flags == 0) return WalkNarrow(&Out, &Reader, PlainPrefix, Args);
  return Walk(&Out, &Reader, Flags, PlainPrefix, Args);
}

UINTN PrintToBufferVa(CHAR8 *Buffer, UINTN Size, const CHAR8 *Format, ArgList *Args) {
  return PrintEngine(Buffer, Size, 0, Format, Args);
}

CHAR8 *FillChars(CHAR8 *Buffer, const CHAR8 *End, INTN Count, CHAR16 Character, UINTN Step) {
  UINTN Stride = (Step == 2) ? 2 : 1;
  // Only whole characters are written: a 16-bit character never straddles End.
  for (; Count > 0 && Buffer < End && (UINTN)(End - Buffer) >= Stride; --Count) {
    Buffer[0] = (CHAR8)(Character & 0xFF);
    if (Stride == 2) Buffer[1] = (CHAR8)(Character >> 8);
    Buffer += Stride;
  }
  return Buffer;
}

UINTN BoundedAsciiLength(const CHAR8 *Text) {
  if (Text == NULL) return 0;
  for (UINTN Length = 0; Length <= kPrintMaxLength; ++Length) {
    if (Text[Length] == 0) return Length;
  }
  return kPrintMaxLength + 1;
}

UINTN BoundedWideLength(const CHAR16 *Text) {
  if (Text == NULL) return 0;
  // Read byte by byte: a 16-bit format may sit at an odd address.
  const UINT8 *Bytes = (const UINT8 *)Text;
  for (UINTN Length = 0; Length <= kPrintMaxLength; ++Length) {
    if ((Bytes[2 * Length] | Bytes[2 * Length + 1]) == 0) return Length;
  }
  return kPrintMaxLength + 1;
}
