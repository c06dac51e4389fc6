// The heap step of start-up on the virtual board: buffers carried from the HOB list into pool
// nodes on the shared list, the list of another module used as it is, lookups, failures and
// damaged HOB lists.
#include <fmt/format.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "board_guids.h"
#include "common/driver_globals.h"
#include "heap/heap_buffers.h"
#include "sim/devices/post_code_display.h"
#include "sim/dxe/heap_buffer_list.h"
#include "sim/dxe/hob_builder.h"
#include "support/board_fixture.h"

namespace {

using sim::HeapBufferHob;
using sim::HobDamage;

// Builds a buffer whose bytes depend on both id and position: id 0x42 gives 42, 49, 50 and so on,
// cut to 8 bits. A copy that is shifted, or taken from a buffer with another id, therefore shows
// up in a comparison. The defaults describe an intact buffer that is carried over: kind 0, state
// 1.
HeapBufferHob Buffer(uint32_t id, size_t size, uint8_t kind = 0, uint8_t state = 1,
                     HobDamage damage = HobDamage::kNone) {
  HeapBufferHob hob;
  hob.id = id;
  hob.kind = kind;
  hob.state = state;
  hob.damage = damage;
  for (size_t i = 0; i < size; ++i) hob.data.push_back(static_cast<uint8_t>(id + i * 7));
  return hob;
}

// Takes the HOB by value, so the caller's own buffer stays unmarked.
HeapBufferHob BeyondEnd(HeapBufferHob hob) {
  hob.beyond_end = true;
  return hob;
}

// What LocateHeapBuffer returned, together with the request after the call, since the results are
// written back into it.
struct Lookup {
  UINT32 status;
  HEAP_BUFFER_LOCATE_REQUEST request;
};

class HeapHandoverTest : public test::BoardTest {
 protected:
  // Runs the heap step with the service tables recorded, as the driver's entry leaves them.
  void SetUpList() {
    // Has to come first: setting up the list uses boot services to search for, allocate and
    // install.
    RecordServiceTables();
    Firmware([] { SetUpHeapBufferList(); });
  }
  void RecordServiceTables() {
    // Both globals are taken from the current boot's system table. A test that calls NewBoot() has
    // to record them again before it uses the driver.
    gST = boot().dxe->SystemTable();
    gBS = gST->BootServices;
  }

  Lookup Locate(uint32_t id) {
    // The outputs start with values no lookup should produce. A miss must actively set Data to
    // null and DataSize to 0, and leaving them untouched would be noticed.
    Lookup out{0xFFFFFFFF, {id, 0xFFFFFFFF, reinterpret_cast<VOID *>(0x1234)}};
    Firmware([&] { out.status = LocateHeapBuffer(&out.request, NULL); });
    return out;
  }

  // The interface the driver installed, or null.
  const uint8_t *InstalledInterface() {
    // The installer is compared as well as the GUID, so that a list another module put there is
    // not mistaken for the driver's own.
    for (const auto &p : boot().dxe->Protocols())
      if (GuidEquals(p.guid, gHeapBufferListProtocolGuid) && p.installer == "module")
        return static_cast<const uint8_t *>(p.interface);
    return nullptr;
  }

  // The identifiers in list order, so comparing them checks the order of the nodes as well as
  // their presence.
  std::vector<uint32_t> ListedIds() {
    std::vector<uint32_t> ids;
    for (const auto &node : sim::ReadHeapBufferList(InstalledInterface())) ids.push_back(node.id);
    return ids;
  }

  // Both helpers ask boot() again on each call, so after NewBoot() they show the records of the
  // new boot.
  const std::vector<sim::DxeCore::PoolRecord> &Pool() { return boot().dxe->Pool(); }
  const std::vector<sim::PostCodeDisplay::Halt> &Halts() { return boot().post_codes->Halts(); }
};

// Reads eight bytes with memcpy, because the address is a plain byte pointer and need not be
// aligned or hold a uint64_t object.
uint64_t Word(const uint8_t *at) {
  uint64_t v;
  std::memcpy(&v, at, 8);
  return v;
}
uintptr_t Address(const void *p) {
  return reinterpret_cast<uintptr_t>(p);
}

TEST_F(HeapHandoverTest, CarriesMarkedBuffersOntoAnInstalledListInHobOrder) {
  HeapBufferHob hdt = Buffer(0xA014, 0x301);
  hdt.spare = 0xC3A5;  // the two bytes nobody interprets travel with the header
  // Three sizes worth covering in one list: 0x301, which is not a multiple of 8, 0x100 in runtime
  // memory, and an empty buffer.
  config.hobs.heap_buffers = {hdt, Buffer(0x5A01, 0x100, 8), Buffer(0x77, 0)};
  SetUpList();

  const uint8_t *interface = InstalledInterface();
  ASSERT_NE(interface, nullptr);
  EXPECT_EQ(boot().dxe->InstallCount(gHeapBufferListProtocolGuid), 1u);
  // The interface starts with an 8-byte word of value 1. The list head follows at offset 8, its
  // forward link first and its backward link at offset 16.
  EXPECT_EQ(Word(interface), 1u);
  const uint8_t *head = interface + 8;

  auto nodes = sim::ReadHeapBufferList(interface);
  ASSERT_EQ(nodes.size(), 3u);
  ASSERT_EQ(Pool().size(), 3u);
  // A reader told where it may read stops where the list leaves that memory (a list an image
  // left behind), and reads nothing when the head lies outside it.
  auto up_to_second = [&](const void *at, size_t) { return at != nodes[2].node; };
  EXPECT_EQ(sim::ReadHeapBufferList(interface, 4096, up_to_second).size(), 2u);
  EXPECT_TRUE(
      sim::ReadHeapBufferList(interface, 4096, [](const void *, size_t) { return false; }).empty());
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(fmt::format("node {}", i));
    const HeapBufferHob &hob = config.hobs.heap_buffers[i];
    // The node is the pool allocation itself and starts at its first byte; nothing is placed in
    // front of the links.
    EXPECT_EQ(nodes[i].node, Pool()[i].buffer);
    // The 32 bytes are two 8-byte links and the 16-byte header copy. For 0x301 bytes of data the
    // allocation is 0x321 bytes.
    EXPECT_EQ(Pool()[i].size, hob.data.size() + 32);
    // Links: forward to the next node or the head, backward to the previous node or the head.
    EXPECT_EQ(Word(nodes[i].node), Address(i + 1 < nodes.size() ? nodes[i + 1].node : head));
    EXPECT_EQ(Word(nodes[i].node + 8), Address(i > 0 ? nodes[i - 1].node : head));
    // The header copy, all 16 bytes, and the data.
    const uint8_t *header = nodes[i].node + 16;
    uint8_t expected[16];
    // The signature, identifier and data size fill bytes 0 to 11. Kind, state and the two spare
    // bytes complete the 16.
    uint32_t fields[3] = {0x50414548, hob.id, static_cast<uint32_t>(hob.data.size())};
    std::memcpy(expected, fields, 12);
    expected[12] = hob.kind;
    expected[13] = hob.state;
    std::memcpy(expected + 14, &hob.spare, 2);
    EXPECT_EQ(0, std::memcmp(header, expected, 16));
    EXPECT_EQ(std::vector<uint8_t>(nodes[i].Data(), nodes[i].Data() + hob.data.size()), hob.data);
  }
  // The head's own links close the circle: forward to the first node, backward to the last.
  EXPECT_EQ(Word(head), Address(nodes.front().node));
  EXPECT_EQ(Word(head + 8), Address(nodes.back().node));

  Lookup hdt_lookup = Locate(0xA014);
  EXPECT_EQ(hdt_lookup.status, kHeapBufferFound);
  // A lookup returns a pointer into the node, not a copy, so whoever writes through it changes the
  // shared buffer.
  EXPECT_EQ(hdt_lookup.request.Data, nodes[0].Data());
  EXPECT_EQ(hdt_lookup.request.DataSize, 0x301u);
  Lookup empty = Locate(0x77);
  // An empty buffer counts as found. Data points just behind its header rather than being null, so
  // the status, and not DataSize, tells it from a miss.
  EXPECT_EQ(empty.status, kHeapBufferFound);
  EXPECT_EQ(empty.request.Data, nodes[2].Data());
  EXPECT_EQ(empty.request.DataSize, 0u);
  EXPECT_TRUE(Halts().empty());
}

TEST_F(HeapHandoverTest, NodeComesFromThePoolItsKindNames) {
  struct Row {
    uint8_t kind;
    size_t data_size;
    EFI_MEMORY_TYPE pool;
    size_t node_size;
  };
  // Only kind 8 goes to runtime memory; its neighbours 7 and 9 show that the kind is tested for
  // equality, not as a range. Sizes are not rounded up: 0x301 becomes 0x321, and an empty buffer
  // still needs its 0x20 bytes.
  const Row rows[] = {
      {8, 0x100, EfiRuntimeServicesData, 0x120}, {0, 0x100, EfiBootServicesData, 0x120},
      {7, 0x301, EfiBootServicesData, 0x321},    {9, 0x10, EfiBootServicesData, 0x30},
      {0, 0, EfiBootServicesData, 0x20},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(fmt::format("kind {}, DataSize 0x{:X}", row.kind, row.data_size));
    config.hobs.heap_buffers = {Buffer(0x42, row.data_size, row.kind)};
    // A new boot for each row starts with no pool records, so the single record checked below
    // belongs to this row.
    NewBoot();
    SetUpList();
    ASSERT_EQ(Pool().size(), 1u);
    EXPECT_EQ(Pool()[0].type, row.pool);
    EXPECT_EQ(Pool()[0].size, row.node_size);
  }
}

TEST_F(HeapHandoverTest, ListOfAnotherModuleIsUsedWithoutReadingHobsOrAllocating) {
  // Has the same identifier as a buffer on the other module's list but 0x10 bytes instead of 0x20,
  // so the size found later tells which source was used.
  config.hobs.heap_buffers = {Buffer(0xA014, 0x10)};
  config.heap_buffer_list.preinstalled = true;
  // Two nodes share identifier 0x99. The first has a damaged signature, so a lookup must step over
  // it and go on to the second.
  config.heap_buffer_list.buffers = {Buffer(0x99, 4, 0, 1, HobDamage::kWrongSignature),
                                     Buffer(0xA014, 0x20), Buffer(0x99, 8)};
  NewBoot();
  // The HOB list now points at memory that faults on any read: walking it would crash the test.
  void *no_access = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(no_access, MAP_FAILED);
  boot().dxe->AddConfigurationTable(gEfiHobListGuid, no_access);

  SetUpList();
  VOID *hob_list = nullptr;
  // Confirms that the driver would have been led to the unreadable page. GetHobList only searches
  // the configuration table and does not read what the entry points to.
  Firmware([&] { hob_list = GetHobList(); });
  EXPECT_EQ(hob_list, no_access);
  EXPECT_EQ(boot().dxe->CallCount("AllocatePool"), 0u);
  EXPECT_EQ(boot().dxe->CallCount("InstallProtocolInterface"), 1u);  // the other module's
  EXPECT_EQ(boot().dxe->InstallCount(gHeapBufferListProtocolGuid), 1u);
  // One search is enough to settle whether a list already exists. The count is taken before the
  // lookups below.
  EXPECT_EQ(boot().dxe->CallCount("LocateProtocol"), 1u);

  auto foreign = sim::ReadHeapBufferList(boot().dxe->FindProtocol(gHeapBufferListProtocolGuid));
  ASSERT_EQ(foreign.size(), 3u);
  Lookup hdt = Locate(0xA014);
  EXPECT_EQ(hdt.status, kHeapBufferFound);
  EXPECT_EQ(hdt.request.Data, foreign[1].Data());
  // 0x20 is the size on the other module's list; 0x10 would mean that the buffer came from the HOB
  // list.
  EXPECT_EQ(hdt.request.DataSize, 0x20u);
  // A node whose header copy does not say "HEAP" is no match.
  Lookup other = Locate(0x99);
  EXPECT_EQ(other.status, kHeapBufferFound);
  EXPECT_EQ(other.request.Data, foreign[2].Data());
  munmap(no_access, 4096);
}

// An installation without an interface carries no list to use: the module builds and installs
// its own, so that the HDT buffer is still found.
TEST_F(HeapHandoverTest, AnotherModulesInstallationWithoutInterfaceIsNotUsed) {
  config.hobs.heap_buffers = {Buffer(0xA014, 0x10)};
  NewBoot();
  // The GUID is present but its interface is null, so success of the search alone is not enough to
  // use the result.
  boot().dxe->InstallProtocol(gHeapBufferListProtocolGuid, nullptr, "another module");
  SetUpList();
  ASSERT_NE(InstalledInterface(), nullptr);
  EXPECT_EQ(ListedIds(), (std::vector<uint32_t>{0xA014}));
  Lookup hdt = Locate(0xA014);
  EXPECT_EQ(hdt.status, kHeapBufferFound);
  EXPECT_EQ(hdt.request.DataSize, 0x10u);
  EXPECT_TRUE(Halts().empty());
}

TEST_F(HeapHandoverTest, DuplicateIdentifiersGiveTwoNodesAndTheFirstIsFound) {
  // The different sizes, 8 and 24 bytes, show which of the two nodes a lookup returns.
  config.hobs.heap_buffers = {Buffer(0x42, 8), Buffer(0x42, 24)};
  SetUpList();
  auto nodes = sim::ReadHeapBufferList(InstalledInterface());
  ASSERT_EQ(nodes.size(), 2u);
  Lookup found = Locate(0x42);
  EXPECT_EQ(found.status, kHeapBufferFound);
  EXPECT_EQ(found.request.Data, nodes[0].Data());
  EXPECT_EQ(found.request.DataSize, 8u);
}

TEST_F(HeapHandoverTest, BuffersNotMarkedForDxeArePassedOver) {
  struct Row {
    const char *name;
    HeapBufferHob hob;
  };
  // The buffers differ in one respect each from one that is carried over: state must be exactly 1,
  // the signature must match, and so must the GUID. A matching signature does not make up for
  // another GUID.
  const Row rows[] = {
      {"state 0", Buffer(0x2, 8, 0, 0)},
      {"state 2", Buffer(0x2, 8, 0, 2)},
      {"signature not HEAP", Buffer(0x2, 8, 0, 1, HobDamage::kWrongSignature)},
      {"another GUID, data starting HEAP", Buffer(0x2, 8, 0, 1, HobDamage::kOtherGuid)},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // The unsuitable buffer stands between two good ones. Finding 0x3 on the list proves that the
    // walk skipped it instead of stopping there.
    config.hobs.heap_buffers = {Buffer(0x1, 8), row.hob, Buffer(0x3, 8)};
    NewBoot();
    SetUpList();
    EXPECT_EQ(ListedIds(), (std::vector<uint32_t>{0x1, 0x3}));
    EXPECT_EQ(Pool().size(), 2u);
    EXPECT_EQ(Locate(0x2).status, kHeapBufferNotFound);
  }
}

TEST_F(HeapHandoverTest, FailedNodeAllocationRaisesItsHaltAndTheWalkGoesOn) {
  struct Row {
    uint8_t kind;
    uint32_t halt_code;
  };
  // Each pool has its own halt code: 0x70177 when runtime memory for kind 8 fails, 0x70180 for
  // boot services memory.
  const Row rows[] = {{8, 0x70177}, {0, 0x70180}};
  for (const auto &row : rows) {
    SCOPED_TRACE(fmt::format("kind {}", row.kind));
    config.hobs.heap_buffers = {Buffer(0x1, 8), Buffer(0x2, 8, row.kind), Buffer(0x3, 8)};
    // Each buffer takes one allocation, so the second call is the node for identifier 0x2.
    config.faults.fail_pool_call = 2;
    NewBoot();
    SetUpList();
    ASSERT_EQ(Halts().size(), 1u);
    EXPECT_EQ(Halts()[0].code, row.halt_code);
    // The halt gave control back to the driver. Without that the third buffer could not have been
    // reached.
    EXPECT_EQ(Halts()[0].outcome, sim::PostCodeDisplay::Halt::kReturned);
    EXPECT_EQ(ListedIds(), (std::vector<uint32_t>{0x1, 0x3}));

    // Called on its own, a failing allocation leaves NodeOut and the list alone.
    boot().faults.pool_exhausted = true;
    HEAP_BUFFER_HEADER header = {0x50414548, 0x4, 0x10, row.kind, 1, 0};
    // A recognisable address that is only compared, not followed. It must survive the failed call,
    // so callers cannot rely on NodeOut being null after an error.
    HEAP_BUFFER_NODE *node = reinterpret_cast<HEAP_BUFFER_NODE *>(0x5A5A);
    EFI_STATUS status = EFI_SUCCESS;
    Firmware([&] { status = AddHeapBufferNode(&header, &node); });
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(node, reinterpret_cast<HEAP_BUFFER_NODE *>(0x5A5A));
    EXPECT_EQ(ListedIds(), (std::vector<uint32_t>{0x1, 0x3}));
    config.faults = {};
  }
}

TEST_F(HeapHandoverTest, InstallationOtherThanSuccessRaisesItsHaltAndStartUpGoesOn) {
  struct Row {
    const char *name;
    bool refuse;
    std::map<std::string, EFI_STATUS> services;
    // How many installations of the list protocol exist afterwards; a warning still leaves one.
    unsigned installed;
  };
  // A warning is not an error in the sense of EFI_ERROR, yet it differs from EFI_SUCCESS. The
  // second row shows that the driver raises the halt for it too, although the installation took
  // place.
  const Row rows[] = {
      {"installation refused", true, {}, 0},
      {"installed with a warning",
       false,
       {{"InstallProtocolInterface", EFI_WARN_UNKNOWN_GLYPH}},
       1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // The faults are cleared first; otherwise the refusal set for the first row would still apply
    // to the second.
    config.faults = {};
    if (row.refuse) config.faults.refuse_install.insert(gHeapBufferListProtocolGuid);
    config.faults.service_status = row.services;
    config.hobs.heap_buffers = {Buffer(0xA014, 0x40)};
    NewBoot();
    SetUpList();
    ASSERT_EQ(Halts().size(), 1u);
    EXPECT_EQ(Halts()[0].code, 0x70268u);
    EXPECT_EQ(boot().dxe->InstallCount(gHeapBufferListProtocolGuid), row.installed);
    // The list is in place and answers lookups even when nobody else can find it.
    Lookup hdt = Locate(0xA014);
    EXPECT_EQ(hdt.status, kHeapBufferFound);
    EXPECT_EQ(hdt.request.DataSize, 0x40u);
  }
}

TEST_F(HeapHandoverTest, WithoutHobListAnEmptyListIsInstalledAndTheTableIsSearchedAgain) {
  config.hobs.present = false;
  SetUpList();
  EXPECT_EQ(boot().dxe->CallCount("AllocatePool"), 0u);
  const uint8_t *interface = InstalledInterface();
  ASSERT_NE(interface, nullptr);
  // An empty list is a head whose two links both point to the head itself, at offset 8 of the
  // interface. Null links would not be a valid empty list.
  EXPECT_EQ(Word(interface + 8), Address(interface + 8));
  EXPECT_EQ(Word(interface + 16), Address(interface + 8));
  Lookup missing = Locate(0xA014);
  EXPECT_EQ(missing.status, kHeapBufferNotFound);
  EXPECT_EQ(missing.request.Data, nullptr);
  EXPECT_EQ(missing.request.DataSize, 0u);

  // Not remembered while absent; remembered once found.
  VOID *first = reinterpret_cast<VOID *>(0x1000);
  VOID *found = nullptr;
  boot().dxe->AddConfigurationTable(gEfiHobListGuid, first);
  Firmware([&] { found = GetHobList(); });
  EXPECT_EQ(found, first);
  // The table now names 0x2000, but the answer stays 0x1000: once found, the address is kept and
  // the table is not consulted again.
  boot().dxe->AddConfigurationTable(gEfiHobListGuid, reinterpret_cast<VOID *>(0x2000));
  Firmware([&] { found = GetHobList(); });
  EXPECT_EQ(found, first);
}

// A configuration table that lists the HOB list GUID twice: the first entry is the HOB list,
// whatever comes after it.
TEST_F(HeapHandoverTest, TheFirstOfTwoHobListEntriesIsTaken) {
  config.hobs.present = false;
  NewBoot();
  EFI_SYSTEM_TABLE *st = boot().dxe->SystemTable();
  const EFI_GUID other = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
  // An entry with another GUID comes before the two HOB list entries, so the search has to compare
  // GUIDs and cannot just take the entry in front of them.
  boot().dxe->AddConfigurationTable(other, reinterpret_cast<VOID *>(0x3000));
  // A reference, so that each n++ below also raises the table's own entry count. The two entries
  // are appended by hand so that both stand in the table under the same GUID.
  UINTN &n = st->NumberOfTableEntries;
  st->ConfigurationTable[n++] = {gEfiHobListGuid, reinterpret_cast<VOID *>(0x1000)};
  st->ConfigurationTable[n++] = {gEfiHobListGuid, reinterpret_cast<VOID *>(0x2000)};
  VOID *found = nullptr;
  // Records the tables without setting up a list, so the call below is the first search of this
  // table.
  RecordServiceTables();
  Firmware([&] { found = GetHobList(); });
  EXPECT_EQ(found, reinterpret_cast<VOID *>(0x1000));
}

TEST_F(HeapHandoverTest, LookupBeforeAnyListFindsNothing) {
  // Neither the service tables nor a list are set up here. The outcome is the same as for a list
  // that holds no match: not found, null and 0.
  Lookup missing = Locate(0xA014);
  EXPECT_EQ(missing.status, kHeapBufferNotFound);
  EXPECT_EQ(missing.request.Data, nullptr);
  EXPECT_EQ(missing.request.DataSize, 0u);
}

// A damaged HOB list must neither hang the boot nor make the driver copy memory that is not a
// buffer's. The walk stops at a HOB it cannot trust and skips a buffer whose data runs past its
// HOB. Reads past the list's memory would also be reported by the address sanitizer.
TEST_F(HeapHandoverTest, DamagedHobListsStopTheWalkOrSkipTheBuffer) {
  struct Row {
    const char *name;
    // Whether the list begins with a handoff HOB, which states where the list ends; without it the
    // walk has no such bound.
    bool handoff;
    bool end_marker;
    std::vector<HeapBufferHob> buffers;
    std::vector<uint32_t> listed;
  };
  // In most rows the damaged buffer is 0x2, with a good one on both sides. A list of only 0x1 then
  // means the walk stopped there, and 0x1 with 0x3 means that just the buffer was skipped. A wrong
  // HOB length leaves no way to find the next HOB, while a wrong DataSize inside a sound HOB does
  // not hinder the walk.
  const Row rows[] = {
      {"length 0 stops the walk",
       true,
       true,
       {Buffer(0x1, 8), Buffer(0x2, 8, 0, 1, HobDamage::kZeroLength), Buffer(0x3, 8)},
       {0x1}},
      {"length shorter than the GUID extension header stops the walk",
       true,
       true,
       {Buffer(0x1, 8), Buffer(0x2, 8, 0, 1, HobDamage::kShortLength), Buffer(0x3, 8)},
       {0x1}},
      {"length not a multiple of 8 stops the walk",
       true,
       true,
       {Buffer(0x1, 8), Buffer(0x2, 8, 0, 1, HobDamage::kUnalignedLength), Buffer(0x3, 8)},
       {0x1}},
      {"length past the list's end stops the walk",
       true,
       true,
       {Buffer(0x1, 8), Buffer(0x2, 8, 0, 1, HobDamage::kLengthPastEnd), Buffer(0x3, 8)},
       {0x1}},
      {"DataSize past its HOB skips that buffer only",
       true,
       true,
       {Buffer(0x1, 8), Buffer(0x2, 8, 0, 1, HobDamage::kDataSizePastHob), Buffer(0x3, 8)},
       {0x1, 0x3}},
      {"DataSize past the last HOB skips it",
       true,
       true,
       {Buffer(0x1, 8), Buffer(0x2, 13, 0, 1, HobDamage::kDataSizePastHob)},
       {0x1}},
      {"no end marker: the handoff HOB's end of list bounds the walk",
       true,
       false,
       {Buffer(0x1, 8), Buffer(0x2, 8), BeyondEnd(Buffer(0x3, 8))},
       {0x1, 0x2}},
      {"nothing after the end marker is read",
       true,
       true,
       {Buffer(0x1, 8), BeyondEnd(Buffer(0x3, 8))},
       {0x1}},
      {"no handoff HOB: a sound list is walked to its end marker",
       false,
       true,
       {Buffer(0x1, 8), Buffer(0x2, 8)},
       {0x1, 0x2}},
      {"no handoff HOB and no end marker: the walk stops at free memory",
       false,
       false,
       {Buffer(0x1, 8), Buffer(0x2, 8)},
       {0x1, 0x2}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    config.hobs.handoff = row.handoff;
    config.hobs.end_marker = row.end_marker;
    config.hobs.heap_buffers = row.buffers;
    NewBoot();
    SetUpList();
    EXPECT_EQ(ListedIds(), row.listed);
    // Equal counts show that nothing was allocated for a buffer that was then dropped.
    EXPECT_EQ(Pool().size(), row.listed.size());
    // Damage in the HOB list is passed over without a halt, unlike a failed allocation or
    // installation.
    EXPECT_TRUE(Halts().empty());
    for (const auto &node : sim::ReadHeapBufferList(InstalledInterface())) {
      // Finds the description a node came from by its identifier, which is unique within each row,
      // so that the node's bytes can be compared with the original data.
      const HeapBufferHob *hob = nullptr;
      for (const auto &b : row.buffers)
        if (b.id == node.id) hob = &b;
      ASSERT_NE(hob, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(node.Data(), node.Data() + node.data_size), hob->data);
    }
  }
}

TEST_F(HeapHandoverTest, OtherHobsArePassedOver) {
  sim::OtherHob resource;
  resource.type = EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
  resource.data.assign(40, 0);
  sim::OtherHob foreign;
  foreign.name = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  // A complete, valid buffer header: the signature, identifier 1, size 0, kind 0, state 1. Only
  // the HOB's GUID tells it apart, and if it were accepted the list would hold 0x1 twice.
  foreign.data = {'H', 'E', 'A', 'P', 0x1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
  config.hobs.others = {resource, foreign};
  config.hobs.heap_buffers = {Buffer(0x1, 8)};
  SetUpList();
  EXPECT_EQ(ListedIds(), (std::vector<uint32_t>{0x1}));
}

TEST_F(HeapHandoverTest, PoolHelpersReturnTheirPoolOrNull) {
  VOID *boot_pool = nullptr;
  VOID *runtime = nullptr;
  RecordServiceTables();
  Firmware([&] {
    boot_pool = AllocateBootPool(0x40);
    // Takes no size: the helper hands out a fixed 16 bytes, and they have to be zero.
    runtime = AllocateRuntimeZeroed();
  });
  ASSERT_EQ(Pool().size(), 2u);
  EXPECT_EQ(boot_pool, Pool()[0].buffer);
  EXPECT_EQ(Pool()[0].type, EfiBootServicesData);
  EXPECT_EQ(Pool()[0].size, 0x40u);
  EXPECT_EQ(runtime, Pool()[1].buffer);
  EXPECT_EQ(Pool()[1].type, EfiRuntimeServicesData);
  EXPECT_EQ(Pool()[1].size, 16u);
  EXPECT_EQ(
      std::vector<uint8_t>(static_cast<uint8_t *>(runtime), static_cast<uint8_t *>(runtime) + 16),
      std::vector<uint8_t>(16, 0));

  // Set on the running boot and not in config, so it takes effect at once and the two earlier
  // allocations stay valid.
  boot().faults.pool_exhausted = true;
  Firmware([&] {
    boot_pool = AllocateBootPool(0x40);
    runtime = AllocateRuntimeZeroed();
  });
  // Both variables still held the earlier addresses, so null here must come from the failed calls.
  // Callers have to check for it, since no status is returned.
  EXPECT_EQ(boot_pool, nullptr);
  EXPECT_EQ(runtime, nullptr);
}

}  // namespace
