// One image file of an open disk and, through m_parent, its snapshot chain.
#ifndef ZARNLUMO_IMAGE_LUMO_FILE_BASE_H_
#define ZARNLUMO_IMAGE_LUMO_FILE_BASE_H_

#include <cstdint>

#include "descriptor/dyn_array.h"
#include "descriptor/records.h"
#include "platform/platform.h"

// The marker path that makes an image work through a handle lent by the disk
// object instead of opening a file by name.
extern const WCHAR kOpenFromParent[];

class CLumoFileBase {
 public:
  CLumoFileBase();
  ~CLumoFileBase();
  CLumoFileBase(const CLumoFileBase&) = delete;
  CLumoFileBase& operator=(const CLumoFileBase&) = delete;

  // Sets the image up (closed). `handle` is lent together with the path
  // kOpenFromParent, INVALID_HANDLE_VALUE otherwise; `parentGuid` may be null.
  int32_t Setup(const WCHAR* path, uint64_t startSector, uint64_t endSector,
                uint32_t blockSectors, uint32_t sectorSize, const char* parentGuid,
                int64_t writable, HANDLE handle);
  // Append a copy of the record; null does nothing.
  void AddImageInfo(const tag_ParallelsDiskImageInfo* info);
  void AddSnapshot(const tag_ParallelsDiskSnapshots* snapshot);

  // Transfers of whole sectors, relative to the storage's first sector.
  // Both open the image first; a result short of `count` is a failure.
  uint32_t ReadBlocks(uint64_t sector, void* buffer, uint32_t count);
  uint32_t WriteBlocks(uint64_t sector, const void* buffer, uint32_t count);

  // Opens the file (if not open) and reads the header and, for an expanding
  // image, the table; resolves the parent. True when open.
  bool Open();
  // Creates and sets up (does not open) the parent image.
  bool OpenParent();
  // Writes back the dirty header and table; true when all of it was written.
  bool Flush();
  // Flushes and closes this image and each open ancestor.
  void CloseChain();

  bool IsOpen() const;

  // Fields, in this order.
  uint32_t m_batUnit;
  CLumoFileBase* m_parent;
  HANDLE m_hFile;
  WCHAR* m_path;
  char m_parentGuid[64];
  int32_t m_imageType;
  uint64_t m_startSector;
  uint64_t m_endSector;
  uint32_t m_blockSectors;
  uint32_t m_sectorSize;
  int64_t m_readOnly;
  int64_t m_writable;
  uint8_t m_header[64];
  uint32_t* m_bat;
  uint32_t m_batDirty;
  uint32_t m_headerDirty;
  CDynArray<tag_ParallelsDiskImageInfo> m_imageInfoList;
  CDynArray<tag_ParallelsDiskSnapshots> m_snapshotList;
};

#endif  // ZARNLUMO_IMAGE_LUMO_FILE_BASE_H_
