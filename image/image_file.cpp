#include "image/image_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "common/error_cell.h"
#include "common/file_io.h"
#include "common/guid.h"
#include "common/little_endian.h"
#include "common/path.h"
#include "common/wide_string.h"
#include "image/format_extension.h"
#include "image/image_format.h"

const WCHAR kOpenFromParent[] = LUMO_TEXT("OpenFromParent");

CLumoFileBase::CLumoFileBase()
    : m_batUnit(0),
      m_parent(nullptr),
      m_hFile(INVALID_HANDLE_VALUE),
      m_path(nullptr),
      m_parentGuid{},
      m_imageType(0),
      m_startSector(0),
      m_endSector(0),
      m_blockSectors(0),
      m_sectorSize(0),
      m_readOnly(0),
      m_writable(1),
      m_header{},
      m_batDirty(0),
      m_headerDirty(0),
      m_depth(0),
      m_sharedImages(nullptr),
      m_sharedSnapshots(nullptr),
      m_declaredPlain(false),
      m_readOnlyCause(kWritable),
      m_writeRefusal(0),
      m_leadsOutOfFolder(false),
      m_reservedEnd(0),
      m_grownEnd(0),
      m_blockBufferBytes(0),
      m_ownersRefused(false),
      m_dataDirty(0),
      m_newBytes(0),
      m_checkpointMs(0),
      m_extensionReader(false),
      m_extensionAction(kExtensionSettled),
      m_extensionPlace(0),
      m_plannedGeneration(0),
      m_writtenHeader(0),
      m_writtenTable(0) {}

CLumoFileBase::~CLumoFileBase() {
  CloseChain();
  // An open that was cut short keeps its own file open without counting as
  // open.
  CloseOne();
  delete m_parent;
  delete[] m_path;
}

int32_t CLumoFileBase::Setup(const WCHAR* path, uint64_t startSector, uint64_t endSector,
                             uint32_t blockSectors, uint32_t sectorSize, const char* parentGuid,
                             int64_t writable, HANDLE handle) {
  m_hFile = handle;
  delete[] m_path;
  m_path = nullptr;
  std::memset(m_parentGuid, 0, sizeof m_parentGuid);
  m_blockSectors = blockSectors;
  m_sectorSize = sectorSize;
  m_writable = writable;
  // Not opened for writing, so never written.
  if (writable == 0) {
    m_readOnly = 1;
    m_readOnlyCause = kNotWritable;
  }
  m_startSector = startSector;
  m_endSector = endSector;
  m_imageInfoList.RemoveAll();
  m_snapshotList.RemoveAll();
  m_sharedImages = nullptr;
  m_sharedSnapshots = nullptr;
  m_snapshotIndex.reset();
  m_imageIndex.reset();
  m_declaredPlain = false;

  if (path != nullptr) m_path = lumo::WideDuplicate(path, lumo::kPathUnits).release();
  const bool guidFits =
      parentGuid == nullptr || std::memchr(parentGuid, 0, sizeof m_parentGuid) != nullptr;
  if (m_path == nullptr || !guidFits) {
    // A cut path names another file and a cut GUID another parent: refuse.
    delete[] m_path;
    m_path = nullptr;
    m_hFile = INVALID_HANDLE_VALUE;
    lumo::StoreError(ERR_OPEN_FAILED);
    return 0;
  }
  if (parentGuid != nullptr) std::memcpy(m_parentGuid, parentGuid, std::strlen(parentGuid) + 1);
  return 1;
}

void CLumoFileBase::AddImageInfo(const tag_ParallelsDiskImageInfo* info) {
  if (info == nullptr) return;
  m_imageInfoList.Append(info);
  m_imageIndex.reset();
}

void CLumoFileBase::AddSnapshot(const tag_ParallelsDiskSnapshots* snapshot) {
  if (snapshot == nullptr) return;
  m_snapshotList.Append(snapshot);
  m_snapshotIndex.reset();
}

void CLumoFileBase::ShareRecords(const CDynArray<tag_ParallelsDiskImageInfo>* images,
                                 const CDynArray<tag_ParallelsDiskSnapshots>* snapshots,
                                 std::shared_ptr<const lumo::SnapshotIndex> snapshotIndex,
                                 std::shared_ptr<const lumo::ImageIndex> imageIndex) {
  m_sharedImages = images;
  m_sharedSnapshots = snapshots;
  m_snapshotIndex = std::move(snapshotIndex);
  m_imageIndex = std::move(imageIndex);
}

const CDynArray<tag_ParallelsDiskImageInfo>& CLumoFileBase::ImageRecords() const {
  return m_sharedImages != nullptr ? *m_sharedImages : m_imageInfoList;
}

const CDynArray<tag_ParallelsDiskSnapshots>& CLumoFileBase::SnapshotRecords() const {
  return m_sharedSnapshots != nullptr ? *m_sharedSnapshots : m_snapshotList;
}

bool CLumoFileBase::IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE && m_imageType != 0; }

bool CLumoFileBase::InUse() const {
  return IsExpanding() && lumo::LoadLe32(m_header + lumo::kOffInUse) == lumo::kInUseMarked;
}

const char* CLumoFileBase::ReadOnlyReason() const {
  if (!m_readOnly) return "";
  switch (m_readOnlyCause) {
    case kMarkedInUse:
      return "is marked in use";
    case kDamagedTable:
      return "has a block table that names blocks inside its header or table, past the end of "
             "the file, or sharing bytes with another block";
    case kNotWritable:
      return "was opened for reading only";
    case kHeldElsewhere:
      return "is in use by another program";
    case kCarriesExtension:
      return "carries a format extension (dirty bitmaps), which is only read: writes would "
             "leave its bitmaps stale";
    case kNecessaryFeature:
      return "carries a format extension feature, marked necessary, that this library cannot "
             "keep";
    case kFileReadOnly:
    case kWritable:
      break;
  }
  return "can only be opened for reading";
}

bool CLumoFileBase::IsLent() const {
  return m_path != nullptr && lumo::WideEqual(m_path, kOpenFromParent);
}

bool CLumoFileBase::Open() {
  if (IsOpen()) return true;
  if (m_hFile == INVALID_HANDLE_VALUE) {
    if (m_path == nullptr || m_path[0] == 0) return false;
    // The marker names no file: without its handle there is nothing to open.
    if (IsLent() || !OpenOwnedFile()) {
      lumo::StoreError(ERR_OPEN_FAILED);
      return false;
    }
  }
  if (!ReadHeaderAndTable()) {
    lumo::StoreError(ERR_OPEN_FAILED);
    CloseOne();
    return false;
  }
  return true;
}

bool CLumoFileBase::OpenOwnedFile() {
  // Parents are only ever read.
  const int64_t wasReadOnly = m_readOnly;
  DWORD writeRefusal = 0;
  m_hFile = m_writable ? lumo::OpenExistingFile(m_path, &m_readOnly, &writeRefusal)
                       : lumo::OpenExistingFileForReading(m_path);
  m_writeRefusal = writeRefusal;
  if (m_readOnly && !wasReadOnly) {
    m_readOnlyCause = writeRefusal == ERROR_SHARING_VIOLATION ? kHeldElsewhere : kFileReadOnly;
  }
  if (m_hFile == INVALID_HANDLE_VALUE) return false;
  // A name in the bundle that leads out of it (a link an unpacked archive
  // brought along) is neither read nor written: the file it reaches is not
  // the disk's to hand out.
  m_leadsOutOfFolder = !lumo::LiesInFolderOf(m_hFile, m_path);
  if (m_leadsOutOfFolder) {
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
    return false;
  }
  return true;
}

bool CLumoFileBase::ReadHeaderAndTable() {
  uint8_t header[lumo::kHeaderSize];
  if (!lumo::ReadHeader(m_hFile, header)) return false;
  if (m_declaredPlain || !lumo::IsImageHeader(header)) {
    std::memcpy(m_header, header, sizeof header);
    m_imageType = IMAGE_PLAIN;
    return true;
  }

  lumo::ExpandingLayout layout;
  if (!lumo::DecodeExpandingHeader(header, m_sectorSize, m_blockSectors, &layout,
                                   m_extensionReader)) {
    return false;
  }
  lumo::BlockTable table;
  if (!lumo::LoadBlockTable(m_hFile, layout,
                            static_cast<uint64_t>(layout.blockSectors) * m_sectorSize, m_sectorSize,
                            lumo::LoadLe32(header + lumo::kOffDataOffset), &table)) {
    return false;
  }
  m_table = std::move(table);
  std::memcpy(m_header, header, sizeof header);
  m_blockSectors = layout.blockSectors;
  m_batUnit = layout.batUnit;
  // A reason of the image's own outranks the choice to open it for reading.
  const bool byChoice = m_readOnly && m_readOnlyCause == kNotWritable;
  if (layout.inUse && (!m_readOnly || byChoice)) {
    m_readOnly = 1;
    m_readOnlyCause = kMarkedInUse;
  }
  // Blocks that share bytes, or entries reads refuse, still read what the
  // table says; but a write to one would change another or land where the
  // table cannot be trusted.
  if (m_table.Damaged() && (!m_readOnly || byChoice)) {
    m_readOnly = 1;
    m_readOnlyCause = kDamagedTable;
  }
  m_extensionAction = kExtensionSettled;
  m_extensionKeep.clear();
  if (layout.namesExtension && !JudgeExtension(header)) return false;

  if (HasParent() && m_parent == nullptr) {
    if (m_depth == 0 && !ChainIsSound()) return false;
    if (!OpenParent()) return false;
  }
  m_imageType = IMAGE_COMPRESSED;
  return true;
}

bool CLumoFileBase::Flush() {
  if (!IsOpen() || m_readOnly) return true;
  if (!WriteBack()) {
    lumo::StoreLastSystemError();
    return false;
  }
  // Written and durable: the next flush has only what changes after it.
  m_dataDirty = 0;
  m_headerDirty = 0;
  m_batDirty = 0;
  return true;
}

bool CLumoFileBase::WriteBack() {
  if (m_imageType != IMAGE_COMPRESSED || (!m_headerDirty && !m_batDirty)) {
    return !m_dataDirty || FlushFileBuffers(m_hFile) != FALSE;
  }
  return WriteBackGeneration(++m_plannedGeneration, m_headerDirty ? m_header : nullptr,
                             m_batDirty ? m_table.entries.data() : nullptr);
}

bool CLumoFileBase::WriteBackGeneration(uint64_t generation, const uint8_t* header,
                                        const uint32_t* entries) {
  // A flush that took its plan before a checkpoint may come to write after
  // it: its older table must not replace the newer one in the file.
  std::lock_guard<std::mutex> lock(m_writeBackMutex);
  if (generation <= m_writtenHeader) header = nullptr;
  if (generation <= m_writtenTable) entries = nullptr;
  if (header == nullptr && entries == nullptr) return FlushFileBuffers(m_hFile) != FALSE;
  // The one writer of the table keeps the order: the blocks durable first.
  if (!lumo::WriteBlockTable(m_hFile, header, entries,
                             static_cast<uint32_t>(m_table.entries.size()))) {
    return false;
  }
  if (header != nullptr) m_writtenHeader = generation;
  if (entries != nullptr) m_writtenTable = generation;
  return true;
}

bool CLumoFileBase::PlanWriteBack(WriteBackPlan* plan) {
  if (!IsOpen() || m_readOnly) return false;
  plan->image = this;
  plan->generation = ++m_plannedGeneration;
  const bool expanding = m_imageType == IMAGE_COMPRESSED;
  plan->data = m_dataDirty.exchange(0) != 0;
  plan->header = expanding && m_headerDirty;
  plan->table = expanding && m_batDirty;
  if (plan->header) std::memcpy(plan->headerBytes, m_header, sizeof m_header);
  if (plan->table) plan->entries = m_table.entries;
  m_headerDirty = 0;
  m_batDirty = 0;
  // The flush makes the new blocks durable: the next checkpoint counts
  // from here.
  m_newBytes = 0;
  m_checkpointMs = 0;
  return true;
}

bool CLumoFileBase::CarryOutWriteBack(const WriteBackPlan& plan) {
  // Writers mark the data while the plan cannot be taken, so an unmarked
  // image has nothing of theirs unsynced.
  if (!plan.data && !plan.header && !plan.table) return true;
  const bool written =
      WriteBackGeneration(plan.generation, plan.header ? plan.headerBytes : nullptr,
                          plan.table ? plan.entries.data() : nullptr);
  if (!written) lumo::StoreLastSystemError();
  return written;
}

void CLumoFileBase::RestoreMarks(const WriteBackPlan& plan) {
  m_dataDirty = 1;
  if (plan.header) m_headerDirty = 1;
  if (plan.table) m_batDirty = 1;
}

void CLumoFileBase::CloseOne() {
  if (m_hFile != INVALID_HANDLE_VALUE) ReleaseReservation();
  m_grownEnd = 0;
  m_owners.reset();
  m_chain.clear();
  m_ownersRefused = false;
  if (!IsLent() && m_hFile != INVALID_HANDLE_VALUE) {
    CloseHandle(m_hFile);
    m_hFile = INVALID_HANDLE_VALUE;
  }
  m_table = lumo::BlockTable();
  m_imageType = 0;
}

void CLumoFileBase::CloseChain() {
  for (CLumoFileBase* image = this; image != nullptr && image->IsOpen(); image = image->m_parent) {
    image->Flush();
    image->CloseOne();
  }
}

bool CLumoFileBase::JudgeExtension(const uint8_t header[64]) {
  const bool byChoice = m_readOnly && m_readOnlyCause == kNotWritable;
  if (m_extensionReader) {
    if (!m_readOnly || byChoice) {
      m_readOnly = 1;
      m_readOnlyCause = kCarriesExtension;
    }
    return true;
  }
  // Parents and images that refuse writes for their own reasons are never
  // written: their extension stays as it is.
  if (m_readOnly && !byChoice) return true;
  lumo::LoadedExtension loaded;
  if (!lumo::LoadFormatExtension(m_hFile, header, m_table, &loaded)) return false;
  const auto& features = loaded.extension.features;
  if (std::any_of(features.begin(), features.end(), lumo::ForbidsChange)) {
    m_readOnly = 1;
    m_readOnlyCause = kNecessaryFeature;
    return true;
  }
  if (m_readOnly) return true;
  m_extensionAction = kExtensionDrop;
  std::vector<lumo::FeatureSection> carried;
  for (const lumo::FeatureSection& feature : features) {
    if (lumo::CarriedAlong(feature)) carried.push_back(feature);
  }
  // A broken extension is dropped whole: nothing in it can be trusted.
  if (loaded.Sound() && !carried.empty()) {
    m_extensionKeep = lumo::BuildFormatExtension(carried, static_cast<size_t>(m_table.blockBytes));
    if (!m_extensionKeep.empty()) {
      m_extensionAction = kExtensionRewrite;
      m_extensionPlace = loaded.place;
    }
  }
  return true;
}

bool CLumoFileBase::SettleExtensionBeforeWrite() {
  if (m_extensionAction == kExtensionSettled) return true;
  uint8_t header[lumo::kHeaderSize];
  std::memcpy(header, m_header, sizeof header);
  bool done = true;
  if (m_extensionAction == kExtensionRewrite) {
    // Made durable below, before any data goes in.
    done = lumo::WriteAt(m_hFile, m_extensionPlace, m_extensionKeep.data(),
                         static_cast<uint32_t>(m_extensionKeep.size()));
  } else {
    lumo::DropExtensionFromHeader(header);
  }
  if (!done || !lumo::WriteBlockTable(m_hFile, header, nullptr, 0)) {
    lumo::StoreError(ERR_WRITE_FAILED);
    return false;
  }
  std::memcpy(m_header, header, sizeof header);
  m_extensionAction = kExtensionSettled;
  m_extensionKeep.clear();
  return true;
}
