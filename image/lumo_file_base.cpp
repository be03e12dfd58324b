#include "image/lumo_file_base.h"

#include <cstring>

#include "common/path.h"
#include "common/wide_string.h"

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
      m_bat(nullptr),
      m_batDirty(0),
      m_headerDirty(0) {}

// TODO(image): the destructor closes the chain (child first) and frees the
// parent; until the image issue lands it only frees what it owns.
CLumoFileBase::~CLumoFileBase() {
  delete m_parent;
  delete[] m_path;
  delete[] m_bat;
}

int32_t CLumoFileBase::Setup(const WCHAR* path, uint64_t startSector, uint64_t endSector,
                             uint32_t blockSectors, uint32_t sectorSize, const char* parentGuid,
                             int64_t writable, HANDLE handle) {
  m_hFile = handle;
  delete[] m_path;
  m_path = new WCHAR[lumo::kPathUnits]();
  lumo::WideCopy(m_path, lumo::kPathUnits, path);
  std::memset(m_parentGuid, 0, sizeof m_parentGuid);
  if (parentGuid != nullptr) std::strncpy(m_parentGuid, parentGuid, sizeof m_parentGuid - 1);
  m_blockSectors = blockSectors;
  m_sectorSize = sectorSize;
  m_writable = writable;
  m_startSector = startSector;
  m_endSector = endSector;
  m_imageInfoList.RemoveAll();
  m_snapshotList.RemoveAll();
  return 1;
}

void CLumoFileBase::AddImageInfo(const tag_ParallelsDiskImageInfo* info) {
  if (info != nullptr) m_imageInfoList.Append(info);
}

void CLumoFileBase::AddSnapshot(const tag_ParallelsDiskSnapshots* snapshot) {
  if (snapshot != nullptr) m_snapshotList.Append(snapshot);
}

// The operations below belong to the image issue; until it lands the image
// cannot be opened and every transfer fails.
uint32_t CLumoFileBase::ReadBlocks(uint64_t, void*, uint32_t) { return 0; }
uint32_t CLumoFileBase::WriteBlocks(uint64_t, const void*, uint32_t) { return 0; }
bool CLumoFileBase::Open() { return false; }
bool CLumoFileBase::OpenParent() { return false; }
bool CLumoFileBase::Flush() { return false; }
void CLumoFileBase::CloseChain() {}
bool CLumoFileBase::IsOpen() const { return false; }
