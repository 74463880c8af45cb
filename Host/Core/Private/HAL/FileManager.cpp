#include "HAL/FileManager.h"
#include "Wildcard.h"

#include "Logging/LogMacros.h"
#include "Misc/Paths.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

HOST_DEFINE_LOG_CATEGORY_STATIC(LogFileManager, Log, All);

namespace
{
	constexpr int64 WriterBufferSize = 64 * 1024;
	// Large enough that an index walk reads a file in few calls; larger reads bypass it.
	constexpr int64 ReaderBufferSize = 64 * 1024;

	// Uses the returned pointer and not Buffer, because the GNU strerror_r may return a fixed
	// string and leave Buffer unwritten.
	FString ErrnoText(int Error)
	{
		char Buffer[256];
		return FString(strerror_r(Error, Buffer, sizeof(Buffer)));
	}

	FFileIdentity IdentityOf(const struct stat& St)
	{
		return FFileIdentity{static_cast<uint64>(St.st_dev), static_cast<uint64>(St.st_ino)};
	}

	// Packs seconds and nanoseconds into one count: 2 s and 5 ns become 2000000005.
	FFileStamp StampOf(const struct stat& St)
	{
		FFileStamp Stamp;
		Stamp.Size = int64(St.st_size);
		Stamp.ModifiedNs = int64(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
		Stamp.ChangedNs = int64(St.st_ctim.tv_sec) * 1000000000 + St.st_ctim.tv_nsec;
		Stamp.Identity = IdentityOf(St);
		return Stamp;
	}

	bool FdIdentity(int Fd, FFileIdentity& OutIdentity)
	{
		struct stat St;
		if (Fd < 0 || fstat(Fd, &St) != 0)
		{
			return false;
		}
		OutIdentity = IdentityOf(St);
		return true;
	}

	// Another process testing the lock holds it shared for a moment; only a writer that keeps it
	// makes the open fail.
	bool TakeWriterLock(int Fd)
	{
		// With a sleep of 1 ms after each failed try, a lock that stays taken is given up after
		// roughly 100 ms.
		constexpr int Attempts = 100;
		for (int Attempt = 0; Attempt < Attempts; ++Attempt)
		{
			if (flock(Fd, LOCK_EX | LOCK_NB) == 0)
			{
				return true;
			}
			// A held lock or an interrupting signal is worth another try; other errors would not
			// go away by waiting.
			if (errno != EWOULDBLOCK && errno != EINTR)
			{
				return false;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return false;
	}

	// The files whose lock a writer of this process holds, so that a lock can be told apart from
	// one of another process (an flock conflicts between two opens of one process as well).
	std::mutex GLockedHereMutex;
	std::vector<FFileIdentity> GLockedHere;

	void AddLockedHere(const FFileIdentity& Identity)
	{
		std::lock_guard Lock(GLockedHereMutex);
		GLockedHere.push_back(Identity);
	}

	void RemoveLockedHere(const FFileIdentity& Identity)
	{
		std::lock_guard Lock(GLockedHereMutex);
		const auto Found = std::find(GLockedHere.begin(), GLockedHere.end(), Identity);
		if (Found != GLockedHere.end())
		{
			GLockedHere.erase(Found);
		}
	}

	bool IsLockedHere(const FFileIdentity& Identity)
	{
		std::lock_guard Lock(GLockedHereMutex);
		return std::find(GLockedHere.begin(), GLockedHere.end(), Identity) != GLockedHere.end();
	}

	// What a path holds when it is not a regular file, for the messages of refused opens.
	const TCHAR* KindOf(mode_t Mode)
	{
		if (S_ISLNK(Mode))
		{
			return u"a symbolic link";
		}
		if (S_ISDIR(Mode))
		{
			return u"a folder";
		}
		if (S_ISFIFO(Mode))
		{
			return u"a FIFO";
		}
		if (S_ISCHR(Mode) || S_ISBLK(Mode))
		{
			return u"a device";
		}
		if (S_ISSOCK(Mode))
		{
			return u"a socket";
		}
		return u"not a regular file";
	}

	// Logs why Path was refused when something that is not a regular file is there; a missing
	// file or a permission error is the caller's to report.
	void ReportNotRegular(const TCHAR* Verb, const FString& Filename, const std::string& Path)
	{
		struct stat St;
		if (lstat(Path.c_str(), &St) == 0 && !S_ISREG(St.st_mode))
		{
			HOST_LOG(LogFileManager, Warning, u"Cannot %s %s: it is %s, not a regular file", Verb, Filename, KindOf(St.st_mode));
		}
	}

	// The same for a new file whose name is taken.
	void ReportTaken(const FString& Filename, const std::string& Path)
	{
		struct stat St;
		if (lstat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode))
		{
			HOST_LOG(LogFileManager, Warning, u"Cannot create %s: a file is there already", Filename);
			return;
		}
		ReportNotRegular(u"write", Filename, Path);
	}

	// Looks at the mode bits alone: a file is read-only when neither owner, group nor others may
	// write, whatever this process itself is allowed to do.
	bool IsReadOnly(const struct stat& St)
	{
		return (St.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
	}

	int OpenNoInterrupt(const char* Path, int Flags, mode_t Mode = 0)
	{
		int Fd;
		do
		{
			Fd = open(Path, Flags, Mode);
		} while (Fd < 0 && errno == EINTR);
		return Fd;
	}

	class FFileReaderArchive final : public FArchive
	{
	public:
		FFileReaderArchive(int InFd, const FString& InFilename, int64 InSize) : Fd(InFd), Filename(InFilename), Size(InSize)
		{
			SetIsLoading(true);
			SetIsPersistent(true);
		}
		virtual ~FFileReaderArchive() override { Close(); }

		virtual void Serialize(void* V, int64 Num) override
		{
			if (Num < 0 || Fd < 0 || Pos > Size || Num > Size - Pos)
			{
				SetError();
				return;
			}
			if (Num == 0)
			{
				return;
			}
			if (Pos >= BufferStart && Pos + Num <= BufferStart + BufferLen)
			{
				std::memcpy(V, Buffer.get() + (Pos - BufferStart), static_cast<size_t>(Num));
				Pos += Num;
				return;
			}
			if (Num >= ReaderBufferSize)
			{
				if (ReadAt(Pos, V, Num) == Num)
				{
					Pos += Num;
				}
				else
				{
					SetError();
				}
				return;
			}
			if (!Buffer)
			{
				// Not zeroed: only bytes read from the file are ever copied out.
				Buffer.reset(new uint8[static_cast<size_t>(ReaderBufferSize)]);
			}
			const int64 Got = ReadAt(Pos, Buffer.get(), std::min(std::max(ReadBlockSize, Num), Size - Pos));
			BufferLen = std::max<int64>(Got, 0);
			BufferStart = Pos;
			if (Got < Num)
			{
				// The file shrank since it was opened.
				SetError();
				return;
			}
			std::memcpy(V, Buffer.get(), static_cast<size_t>(Num));
			Pos += Num;
		}

		virtual void Seek(int64 InPos) override
		{
			if (InPos < 0)
			{
				SetError();
				return;
			}
			Pos = InPos;
		}
		virtual int64 Tell() override { return Pos; }
		virtual int64 TotalSize() override { return Size; }
		virtual bool AtEnd() override { return Pos >= Size; }
		virtual bool Close() override
		{
			if (Fd >= 0)
			{
				close(Fd);
				Fd = -1;
			}
			return !IsError();
		}
		virtual FString GetArchiveName() const override { return Filename; }
		virtual bool GetFileIdentity(FFileIdentity& OutIdentity) override { return FdIdentity(Fd, OutIdentity); }
		virtual bool GetFileStamp(FFileStamp& OutStamp) override
		{
			struct stat St;
			if (Fd < 0 || fstat(Fd, &St) != 0)
			{
				return false;
			}
			OutStamp = StampOf(St);
			return true;
		}
		virtual bool GetFilePermissions(uint32& OutMode) override
		{
			struct stat St;
			if (Fd < 0 || fstat(Fd, &St) != 0)
			{
				return false;
			}
			OutMode = static_cast<uint32>(St.st_mode & 07777);
			return true;
		}
		virtual void SetReadBlockSize(int64 Bytes) override { ReadBlockSize = Bytes > 0 ? std::min(Bytes, ReaderBufferSize) : ReaderBufferSize; }
		virtual int64 GetLoadedBytes(const uint8*& OutBytes) override
		{
			OutBytes = nullptr;
			if (Fd < 0 || !Buffer || Pos < BufferStart || Pos >= BufferStart + BufferLen)
			{
				return 0;
			}
			OutBytes = Buffer.get() + (Pos - BufferStart);
			return BufferStart + BufferLen - Pos;
		}

	private:
		// Bytes read, which is fewer than Num only at the end of the file or on an error.
		int64 ReadAt(int64 Offset, void* V, int64 Num)
		{
			int64 Done = 0;
			while (Done < Num)
			{
				// Done moves both the target and the file offset, so a short read goes on where it
				// stopped.
				const ssize_t Got = pread(Fd, static_cast<uint8*>(V) + Done, static_cast<size_t>(Num - Done), Offset + Done);
				if (Got < 0 && errno == EINTR)
				{
					continue;
				}
				if (Got <= 0)
				{
					break;
				}
				Done += Got;
			}
			return Done;
		}

		int Fd;
		FString Filename;
		int64 Size;
		int64 Pos = 0;
		std::unique_ptr<uint8[]> Buffer;
		int64 BufferStart = 0;
		int64 BufferLen = 0;
		// How much a read smaller than the buffer reads ahead (SetReadBlockSize).
		int64 ReadBlockSize = ReaderBufferSize;
	};

	class FFileWriterArchive final : public FArchive
	{
	public:
		FFileWriterArchive(int InFd, const FString& InFilename, int64 InPos, bool bInLocked) : Fd(InFd), Filename(InFilename), Pos(InPos)
		{
			bLocked = bInLocked && FdIdentity(Fd, LockedIdentity);
			if (bLocked)
			{
				AddLockedHere(LockedIdentity);
			}
			SetIsSaving(true);
			SetIsPersistent(true);
			Buffer.reserve(static_cast<size_t>(WriterBufferSize));
		}
		virtual ~FFileWriterArchive() override { Close(); }

		virtual void Serialize(void* V, int64 Num) override
		{
			if (Num < 0)
			{
				SetError();
				return;
			}
			if (Fd < 0)
			{
				// Written after Close().
				SetError();
				return;
			}
			// After the first error nothing more is taken and Pos stands still, so later data
			// cannot land behind a gap.
			if (Num == 0 || IsError())
			{
				return;
			}
			if (Num >= WriterBufferSize)
			{
				// The small bytes held (a chunk's head, say) go out in the same call as the large
				// ones that follow them.
				if (!Buffer.empty() && BufferStart + int64(Buffer.size()) == Pos)
				{
					WriteTwoAt(BufferStart, Buffer.data(), int64(Buffer.size()), V, Num);
					Buffer.clear();
				}
				else
				{
					FlushBuffer();
					WriteAt(Pos, V, Num);
				}
				Pos += Num;
				return;
			}
			// Flushing first keeps Buffer within the capacity reserved in the constructor: with
			// 60000 bytes held, another 6000 would make 66000, above 65536.
			if (int64(Buffer.size()) + Num > WriterBufferSize)
			{
				FlushBuffer();
			}
			if (Buffer.empty())
			{
				BufferStart = Pos;
			}
			const uint8* Bytes = static_cast<const uint8*>(V);
			Buffer.insert(Buffer.end(), Bytes, Bytes + Num);
			Pos += Num;
		}

		virtual void Seek(int64 InPos) override
		{
			if (InPos < 0)
			{
				SetError();
				return;
			}
			FlushBuffer();
			Pos = InPos;
		}
		virtual int64 Tell() override { return Pos; }
		virtual int64 TotalSize() override
		{
			struct stat St;
			const int64 OnDisk = (Fd >= 0 && fstat(Fd, &St) == 0) ? int64(St.st_size) : 0;
			return Buffer.empty() ? OnDisk : std::max(OnDisk, BufferStart + int64(Buffer.size()));
		}
		virtual void Flush() override { FlushBuffer(); }
		virtual bool Close() override
		{
			FlushBuffer();
			if (Fd >= 0)
			{
				if (close(Fd) != 0 && errno != EINTR)
				{
					ReportError(errno);
				}
				Fd = -1;
				if (bLocked)
				{
					RemoveLockedHere(LockedIdentity);
					bLocked = false;
				}
			}
			return !IsError();
		}
		virtual FString GetArchiveName() const override { return Filename; }
		virtual bool GetFileIdentity(FFileIdentity& OutIdentity) override { return FdIdentity(Fd, OutIdentity); }

	private:
		void FlushBuffer()
		{
			if (!Buffer.empty())
			{
				// WriteAt does nothing once an error is set, so after a failure the held bytes are
				// dropped by the clear below.
				WriteAt(BufferStart, Buffer.data(), int64(Buffer.size()));
				Buffer.clear();
			}
		}

		void WriteAt(int64 Offset, const void* V, int64 Num)
		{
			iovec Piece{const_cast<void*>(V), static_cast<size_t>(Num)};
			WritePiecesAt(Offset, &Piece, 1);
		}

		// First then Second, contiguous from Offset, in one call when the system takes it all.
		void WriteTwoAt(int64 Offset, const void* First, int64 FirstNum, const void* Second, int64 SecondNum)
		{
			iovec Pieces[2] = {{const_cast<void*>(First), static_cast<size_t>(FirstNum)}, {const_cast<void*>(Second), static_cast<size_t>(SecondNum)}};
			WritePiecesAt(Offset, Pieces, 2);
		}

		// The pieces one after another from Offset; a short write goes on where it stopped.
		void WritePiecesAt(int64 Offset, iovec* Pieces, int Count)
		{
			while (Count > 0 && !IsError())
			{
				// Skipping empty pieces means that a result of zero below really is a lack of
				// progress; it is reported as a full disk.
				if (Pieces->iov_len == 0)
				{
					++Pieces;
					--Count;
					continue;
				}
				const ssize_t Put = Count == 1 ? pwrite(Fd, Pieces->iov_base, Pieces->iov_len, Offset) : pwritev(Fd, Pieces, Count, Offset);
				if (Put < 0 && errno == EINTR)
				{
					continue;
				}
				if (Put <= 0)
				{
					ReportError(Put < 0 ? errno : ENOSPC);
					return;
				}
				Offset += Put;
				// Spreads the count over the pieces. If 4000 bytes of a 10-byte and a 70000-byte
				// piece were written, the first is used up, the second moves on by 3990, and the
				// next round writes its last 66010 bytes with pwrite.
				for (size_t Left = static_cast<size_t>(Put); Left > 0;)
				{
					const size_t Taken = std::min(Left, Pieces->iov_len);
					Pieces->iov_base = static_cast<uint8*>(Pieces->iov_base) + Taken;
					Pieces->iov_len -= Taken;
					Left -= Taken;
					if (Pieces->iov_len == 0)
					{
						++Pieces;
						--Count;
					}
				}
			}
		}

		// Logs the first failure only; SetError comes after the test so that this one still gets
		// its message.
		void ReportError(int Error)
		{
			if (!IsError())
			{
				HOST_LOG(LogFileManager, Warning, u"Failed to write %s: %s", Filename, ErrnoText(Error));
			}
			SetError();
		}

		int Fd;
		FString Filename;
		int64 Pos;
		std::vector<uint8> Buffer;
		int64 BufferStart = 0;
		bool bLocked = false;
		FFileIdentity LockedIdentity;
	};

	// Characters a temporary name ends in: 8 random ones from 64, so nobody can plant a file there.
	std::string RandomNameSuffix()
	{
		static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
		uint8 Bytes[8] = {};
		size_t Got = 0;
		while (Got < sizeof(Bytes))
		{
			const ssize_t Read = getrandom(Bytes + Got, sizeof(Bytes) - Got, 0);
			if (Read < 0 && errno == EINTR)
			{
				continue;
			}
			if (Read <= 0)
			{
				break;
			}
			Got += static_cast<size_t>(Read);
		}
		std::string Suffix;
		for (const uint8 Byte : Bytes)
		{
			Suffix.push_back(Alphabet[Byte & 63]);
		}
		return Suffix;
	}

	// Keeps a regular file at Path from being taken from a writer of another process while it is
	// deleted or moved: OutFd holds the file's lock meanwhile (or -1 when no lock is needed or it
	// cannot be opened to take one). 0, or EBUSY when another process's writer holds it.
	int GuardAgainstOtherWriters(const std::string& Path, int& OutFd)
	{
		OutFd = -1;
		struct stat Before;
		if (lstat(Path.c_str(), &Before) != 0 || !S_ISREG(Before.st_mode))
		{
			return 0;
		}
		const int Fd = OpenNoInterrupt(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
		if (Fd < 0)
		{
			return 0;
		}
		FFileIdentity Identity;
		if (!FdIdentity(Fd, Identity) || IsLockedHere(Identity))
		{
			close(Fd);
			return 0;
		}
		if (!TakeWriterLock(Fd))
		{
			close(Fd);
			return EBUSY;
		}
		OutFd = Fd;
		return 0;
	}

	class FDiskFileManager final : public IFileManager
	{
	public:
		virtual std::unique_ptr<FArchive> CreateFileReader(const FString& Filename, uint32 ReadFlags) override
		{
			const std::string Path = Filename.ToUtf8();
			if (Path.empty())
			{
				return nullptr;
			}
			// Non-blocking so that a FIFO in the folder cannot hang the open; only regular files pass.
			const int Fd = OpenNoInterrupt(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | ((ReadFlags & FILEREAD_NoFollow) ? O_NOFOLLOW : 0));
			if (Fd < 0)
			{
				if (errno == ELOOP)
				{
					ReportNotRegular(u"read", Filename, Path);
				}
				return nullptr;
			}
			struct stat St;
			if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode))
			{
				close(Fd);
				ReportNotRegular(u"read", Filename, Path);
				return nullptr;
			}
			return std::make_unique<FFileReaderArchive>(Fd, Filename, int64(St.st_size));
		}

		virtual std::unique_ptr<FArchive> CreateFileWriter(const FString& Filename, uint32 WriteFlags) override
		{
			const std::string Path = Filename.ToUtf8();
			if (Path.empty())
			{
				return nullptr;
			}
			const FString Folder = FPaths::GetPath(Filename);
			if (!Folder.IsEmpty() && !MakeDirectory(Folder, true))
			{
				return nullptr;
			}
			if ((WriteFlags & FILEWRITE_CreateNew) && (WriteFlags & FILEWRITE_Lock))
			{
				return CreateNewLockedFile(Filename, Path);
			}
			// A secret's file is new and private from its first moment.
			const bool bNewPrivate = (WriteFlags & FILEWRITE_NewPrivate) != 0;
			const mode_t Mode = bNewPrivate ? S_IRUSR | S_IWUSR : 0666;
			// Never through a link, and never waiting on a FIFO (it has no reader) or a device.
			const int OpenFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | ((WriteFlags & (FILEWRITE_CreateNew | FILEWRITE_NewPrivate)) ? O_EXCL : 0);
			int Fd = OpenNoInterrupt(Path.c_str(), OpenFlags, Mode);
			if (Fd < 0 && errno == EACCES && (WriteFlags & FILEWRITE_EvenIfReadOnly))
			{
				struct stat St;
				if (lstat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode) && chmod(Path.c_str(), St.st_mode | S_IWUSR) == 0)
				{
					Fd = OpenNoInterrupt(Path.c_str(), OpenFlags, Mode);
				}
			}
			if (Fd < 0)
			{
				if (errno == EEXIST)
				{
					ReportTaken(Filename, Path);
				}
				else
				{
					ReportNotRegular(u"write", Filename, Path);
				}
				return nullptr;
			}
			struct stat St;
			// Truncate only once the target is known to be a regular file and, when asked, locked.
			if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode))
			{
				close(Fd);
				ReportNotRegular(u"write", Filename, Path);
				return nullptr;
			}
			// The umask may only take bits away; a secret's file is made private whatever it is.
			if ((bNewPrivate && fchmod(Fd, S_IRUSR | S_IWUSR) != 0) || ((WriteFlags & FILEWRITE_Lock) && !TakeWriterLock(Fd)) || (!(WriteFlags & FILEWRITE_Append) && ftruncate(Fd, 0) != 0))
			{
				close(Fd);
				return nullptr;
			}
			const int64 Start = (WriteFlags & FILEWRITE_Append) ? int64(St.st_size) : 0;
			return std::make_unique<FFileWriterArchive>(Fd, Filename, Start, (WriteFlags & FILEWRITE_Lock) != 0);
		}

		virtual std::unique_ptr<FArchive> CreateTemporaryFileWriter(const FString& Filename, const FString& Suffix, FString& OutTemporary, int32 Mode) override
		{
			std::string Temporary;
			const int Fd = OpenTemporary(Filename, Suffix, Mode, Temporary);
			if (Fd < 0)
			{
				return nullptr;
			}
			OutTemporary = FString::FromUtf8(Temporary.c_str());
			return std::make_unique<FFileWriterArchive>(Fd, OutTemporary, 0, false);
		}

		virtual bool Delete(const FString& Filename, bool bRequireExists, bool bEvenReadOnly, bool bQuiet) override
		{
			const std::string Path = Filename.ToUtf8();
			struct stat St;
			if (Path.empty() || lstat(Path.c_str(), &St) != 0)
			{
				return errno == ENOENT && !bRequireExists;
			}
			if (S_ISDIR(St.st_mode) || (!bEvenReadOnly && IsReadOnly(St)))
			{
				if (!bQuiet)
				{
					HOST_LOG(LogFileManager, Warning, u"Cannot delete %s: %s", Filename, S_ISDIR(St.st_mode) ? u"it is a folder" : u"it is read-only");
				}
				return false;
			}
			int Guard = -1;
			if (GuardAgainstOtherWriters(Path, Guard) != 0)
			{
				if (!bQuiet)
				{
					HOST_LOG(LogFileManager, Warning, u"Cannot delete %s: another process is writing it", Filename);
				}
				return false;
			}
			const int Unlinked = unlink(Path.c_str());
			const int UnlinkError = errno;
			if (Guard >= 0)
			{
				close(Guard);
			}
			if (Unlinked != 0)
			{
				const int Error = UnlinkError;
				if (Error == ENOENT && !bRequireExists)
				{
					return true;
				}
				if (!bQuiet)
				{
					HOST_LOG(LogFileManager, Warning, u"Error deleting %s: %s", Filename, ErrnoText(Error));
				}
				return false;
			}
			return true;
		}

		virtual bool Move(const FString& Dest, const FString& Src, bool bReplace, bool bEvenIfReadOnly, bool /*bAttributes*/, bool bDoNotRetryOrError) override
		{
			const std::string SrcPath = Src.ToUtf8();
			const std::string DestPath = Dest.ToUtf8();
			struct stat SrcSt;
			if (SrcPath.empty() || DestPath.empty() || stat(SrcPath.c_str(), &SrcSt) != 0 || !S_ISREG(SrcSt.st_mode))
			{
				return false;
			}
			struct stat DestSt;
			if (lstat(DestPath.c_str(), &DestSt) == 0)
			{
				if (!bReplace || S_ISDIR(DestSt.st_mode) || (IsReadOnly(DestSt) && !bEvenIfReadOnly))
				{
					return false;
				}
			}
			const FString Folder = FPaths::GetPath(Dest);
			if (!Folder.IsEmpty() && !MakeDirectory(Folder, true))
			{
				return false;
			}
			int Guard = -1;
			int Error = GuardAgainstOtherWriters(SrcPath, Guard);
			if (Error == 0)
			{
				Error = RenameFile(SrcPath, DestPath, bReplace);
				if (Error == EXDEV)
				{
					Error = CopyAcrossVolumes(SrcPath, DestPath, SrcSt, bReplace);
				}
			}
			if (Guard >= 0)
			{
				close(Guard);
			}
			if (Error == EBUSY && !bDoNotRetryOrError)
			{
				HOST_LOG(LogFileManager, Warning, u"Cannot move %s: another process is writing it", Src);
				return false;
			}
			if (Error != 0 && !bDoNotRetryOrError && Error != EEXIST)
			{
				HOST_LOG(LogFileManager, Warning, u"Failed to move %s to %s: %s", Src, Dest, ErrnoText(Error));
			}
			return Error == 0;
		}

		virtual void FindFiles(TArray<FString>& Result, const FString& Wildcard, bool bFiles, bool bDirectories) override
		{
			int32 Slash = INDEX_NONE;
			Wildcard.FindLastChar(u'/', Slash);
			FString Folder = Slash == INDEX_NONE ? FString(u".") : Slash == 0 ? FString(u"/") : Wildcard.Left(Slash);
			FString Pattern = Wildcard.Mid(Slash + 1);
			if (Pattern.IsEmpty() || Pattern == FString(u"*.*"))
			{
				Pattern = FString(u"*");
			}
			DIR* Dir = opendir(Folder.ToUtf8().c_str());
			if (!Dir)
			{
				return;
			}
			TArray<FString> Found;
			while (const dirent* Entry = readdir(Dir))
			{
				if (std::strcmp(Entry->d_name, ".") == 0 || std::strcmp(Entry->d_name, "..") == 0)
				{
					continue;
				}
				const FString Name = FString::FromUtf8(Entry->d_name);
				if (!HostPrivate::MatchesWildcard(*Pattern, *Name))
				{
					continue;
				}
				bool bIsFile = Entry->d_type == DT_REG;
				bool bIsDirectory = Entry->d_type == DT_DIR;
				if (Entry->d_type == DT_LNK || Entry->d_type == DT_UNKNOWN)
				{
					struct stat St;
					if (fstatat(dirfd(Dir), Entry->d_name, &St, 0) != 0)
					{
						continue;
					}
					bIsFile = S_ISREG(St.st_mode);
					bIsDirectory = S_ISDIR(St.st_mode);
				}
				if ((bFiles && bIsFile) || (bDirectories && bIsDirectory))
				{
					Found.Add(Name);
				}
			}
			closedir(Dir);
			Found.Sort([](const FString& A, const FString& B) { return A < B; });
			Result.Append(Found);
		}

		virtual FDateTime GetTimeStamp(const FString& Filename) override
		{
			struct stat St;
			if (stat(Filename.ToUtf8().c_str(), &St) != 0)
			{
				return FDateTime();
			}
			// A tick is 100 ns, so half a second, 500000000 ns, adds 5000000 ticks.
			const int64 Ticks = FDateTime::UnixEpochTicks + int64(St.st_mtim.tv_sec) * FDateTime::TicksPerSecond + int64(St.st_mtim.tv_nsec) / 100;
			// Zero means "no such file"; nothing that exists may look like it.
			return FDateTime(std::max<int64>(Ticks, 1));
		}

		virtual bool SetTimeStamp(const FString& Filename, const FDateTime& TimeStamp) override
		{
			const int64 SinceEpoch = TimeStamp.GetTicks() - FDateTime::UnixEpochTicks;
			int64 Seconds = SinceEpoch / FDateTime::TicksPerSecond;
			int64 Remainder = SinceEpoch % FDateTime::TicksPerSecond;
			// Division rounds towards zero, but tv_nsec must not be negative. One tick before the
			// epoch gives 0 seconds and -1, which becomes -1 second and 9999999 ticks, or
			// 999999900 ns.
			if (Remainder < 0)
			{
				Remainder += FDateTime::TicksPerSecond;
				--Seconds;
			}
			struct timespec Times[2];
			Times[0].tv_sec = 0;
			// Leaves the access time as it is; only the modification time in the second entry is
			// set.
			Times[0].tv_nsec = UTIME_OMIT;
			Times[1].tv_sec = static_cast<time_t>(Seconds);
			Times[1].tv_nsec = static_cast<long>(Remainder * 100);
			return utimensat(AT_FDCWD, Filename.ToUtf8().c_str(), Times, 0) == 0;
		}

		virtual bool DirectoryExists(const FString& Path) override
		{
			struct stat St;
			return !Path.IsEmpty() && stat(Path.ToUtf8().c_str(), &St) == 0 && S_ISDIR(St.st_mode);
		}

		virtual bool MakeDirectory(const FString& Path, bool bTree) override
		{
			std::string Target = Path.ToUtf8();
			// Trailing slashes go, but a lone "/" is kept.
			while (Target.size() > 1 && Target.back() == '/')
			{
				Target.pop_back();
			}
			if (Target.empty())
			{
				return false;
			}
			if (bTree)
			{
				// Makes the parents from the top down. For "/a//b/c" it makes "/a", skips the
				// second slash and makes "/a//b"; the whole path follows after the loop. Results
				// are ignored here because a missing parent makes that last call fail.
				for (size_t Slash = Target.find('/', 1); Slash != std::string::npos; Slash = Target.find('/', Slash + 1))
				{
					if (Target[Slash - 1] != '/')
					{
						MakeOneDirectory(Target.substr(0, Slash));
					}
				}
			}
			return MakeOneDirectory(Target);
		}

		virtual int64 FileSize(const FString& Filename) override
		{
			struct stat St;
			if (stat(Filename.ToUtf8().c_str(), &St) != 0 || !S_ISREG(St.st_mode))
			{
				return -1;
			}
			return int64(St.st_size);
		}

		virtual bool FileExists(const FString& Filename) override
		{
			struct stat St;
			return !Filename.IsEmpty() && stat(Filename.ToUtf8().c_str(), &St) == 0 && S_ISREG(St.st_mode);
		}

		virtual bool GetFileStamp(const FString& Filename, FFileStamp& OutStamp) override
		{
			struct stat St;
			if (Filename.IsEmpty() || stat(Filename.ToUtf8().c_str(), &St) != 0 || !S_ISREG(St.st_mode))
			{
				return false;
			}
			OutStamp = StampOf(St);
			return true;
		}

		virtual bool IsSymbolicLink(const FString& Path) override
		{
			struct stat St;
			return !Path.IsEmpty() && lstat(Path.ToUtf8().c_str(), &St) == 0 && S_ISLNK(St.st_mode);
		}

		virtual bool IsFileLocked(const FString& Filename) override { return GetLockHolder(Filename) != EFileLockHolder::None; }

		virtual EFileLockHolder GetLockHolder(const FString& Filename) override
		{
			const std::string Path = Filename.ToUtf8();
			if (Path.empty())
			{
				return EFileLockHolder::None;
			}
			const int Fd = OpenNoInterrupt(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
			if (Fd < 0)
			{
				return EFileLockHolder::None;
			}
			EFileLockHolder Holder = EFileLockHolder::None;
			FFileIdentity Identity;
			if (FdIdentity(Fd, Identity) && IsLockedHere(Identity))
			{
				Holder = EFileLockHolder::ThisProcess;
			}
			else
			{
				// A delete or move holds the lock for a moment only; a writer keeps it.
				constexpr int Attempts = 5;
				for (int Attempt = 0; Attempt < Attempts; ++Attempt)
				{
					if (flock(Fd, LOCK_SH | LOCK_NB) == 0)
					{
						flock(Fd, LOCK_UN);
						Holder = EFileLockHolder::None;
						break;
					}
					if (errno != EWOULDBLOCK && errno != EINTR)
					{
						break;
					}
					Holder = EFileLockHolder::OtherProcess;
					std::this_thread::sleep_for(std::chrono::milliseconds(1));
				}
			}
			close(Fd);
			return Holder;
		}

		virtual bool SyncFile(const FString& Filename) override
		{
			const int Descriptor = OpenNoInterrupt(Filename.ToUtf8().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
			if (Descriptor < 0)
			{
				return false;
			}
			struct stat St;
			const bool bSynced = fstat(Descriptor, &St) == 0 && S_ISREG(St.st_mode) && fdatasync(Descriptor) == 0;
			close(Descriptor);
			return bSynced;
		}

		virtual bool SyncDirectory(const FString& Path) override
		{
			const std::string Folder = Path.IsEmpty() ? std::string(".") : Path.ToUtf8();
			const int Descriptor = OpenNoInterrupt(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			if (Descriptor < 0)
			{
				return false;
			}
			const bool bSynced = fsync(Descriptor) == 0;
			close(Descriptor);
			return bSynced;
		}

		virtual bool GetFileIdentity(const FString& Filename, FFileIdentity& OutIdentity) override
		{
			if (Filename.IsEmpty())
			{
				return false;
			}
			const std::string Path = Filename.ToUtf8();
			// Only the device and inode are asked for: a query of the file's times would make
			// the system stamp every later write to it with a fine-grained time, which a
			// recording that checks its file before each chunk pays for in each write.
			struct statx Sx;
			const int Queried = statx(AT_FDCWD, Path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &Sx);
			if (Queried == 0 && (Sx.stx_mask & STATX_INO) != 0)
			{
				OutIdentity = FFileIdentity{static_cast<uint64>(makedev(Sx.stx_dev_major, Sx.stx_dev_minor)), static_cast<uint64>(Sx.stx_ino)};
				return true;
			}
			// A system without statx answers with stat.
			if (Queried != 0 && errno != ENOSYS && errno != EINVAL)
			{
				return false;
			}
			struct stat St;
			if (lstat(Path.c_str(), &St) != 0)
			{
				return false;
			}
			OutIdentity = IdentityOf(St);
			return true;
		}

		virtual bool GetDiskTotalAndFreeSpace(const FString& Path, uint64& TotalNumberOfBytes, uint64& NumberOfFreeBytes) override
		{
			struct statvfs Fs;
			if (Path.IsEmpty() || statvfs(Path.ToUtf8().c_str(), &Fs) != 0)
			{
				return false;
			}
			TotalNumberOfBytes = uint64(Fs.f_blocks) * uint64(Fs.f_frsize);
			// Counts the blocks open to unprivileged users, which can be fewer than all free
			// blocks.
			NumberOfFreeBytes = uint64(Fs.f_bavail) * uint64(Fs.f_frsize);
			return true;
		}

	private:
		// A new file that nobody sees unlocked: made and locked under a temporary name, then put at
		// Path only if nothing is there (the rename never replaces).
		// A new file that nobody sees unlocked: made and locked under a temporary name, then put at
		// Path only if nothing is there (the rename never replaces).
		std::unique_ptr<FArchive> CreateNewLockedFile(const FString& Filename, const std::string& Path)
		{
			std::string Temporary;
			const int Fd = OpenTemporary(Filename, FString(u".new"), -1, Temporary);
			if (Fd < 0)
			{
				return nullptr;
			}
			int Error = TakeWriterLock(Fd) ? RenameFile(Temporary, Path, false) : EWOULDBLOCK;
			if (Error != 0)
			{
				close(Fd);
				unlink(Temporary.c_str());
				if (Error == EEXIST)
				{
					ReportTaken(Filename, Path);
				}
				return nullptr;
			}
			return std::make_unique<FFileWriterArchive>(Fd, Filename, 0, true);
		}

		// The descriptor of a new file Filename + Suffix + "-" + random characters (its path in
		// OutTemporary), or -1. Mode as CreateTemporaryFileWriter takes it.
		static int OpenTemporary(const FString& Filename, const FString& Suffix, int32 Mode, std::string& OutTemporary)
		{
			const std::string Path = Filename.ToUtf8();
			if (Path.empty())
			{
				return -1;
			}
			mode_t Bits = Mode >= 0 ? mode_t(Mode & 07777) : mode_t(0666);
			bool bExact = Mode >= 0;
			struct stat St;
			if (Mode < 0 && lstat(Path.c_str(), &St) == 0 && S_ISREG(St.st_mode))
			{
				Bits = St.st_mode & 07777;
				bExact = true;
			}
			int Fd = -1;
			for (int Attempt = 0; Attempt < 16 && Fd < 0; ++Attempt)
			{
				OutTemporary = Path + Suffix.ToUtf8() + "-" + RandomNameSuffix();
				// Owner-only until its bits are set, so that nobody opens it meanwhile.
				Fd = OpenNoInterrupt(OutTemporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, bExact ? (Bits & 0700) : Bits);
				if (Fd < 0 && errno != EEXIST)
				{
					break;
				}
			}
			if (Fd < 0)
			{
				HOST_LOG(LogFileManager, Warning, u"Cannot create a temporary file beside %s: %s", Filename, ErrnoText(errno));
				return -1;
			}
			if (bExact && fchmod(Fd, Bits) != 0)
			{
				const int Error = errno;
				close(Fd);
				unlink(OutTemporary.c_str());
				HOST_LOG(LogFileManager, Warning, u"Cannot set the permissions of %s: %s", FString::FromUtf8(OutTemporary.c_str()), ErrnoText(Error));
				return -1;
			}
			return Fd;
		}

		static bool MakeOneDirectory(const std::string& Path)
		{
			struct stat St;
			if (mkdir(Path.c_str(), 0777) == 0)
			{
				return true;
			}
			// Another thread or process may have made it meanwhile.
			return errno == EEXIST && stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
		}

		// 0 or the errno of the failure. Without bReplace an existing Dest is never overwritten,
		// also when it appears between the caller's check and the rename.
		static int RenameFile(const std::string& Src, const std::string& Dest, bool bReplace)
		{
			if (bReplace)
			{
				return rename(Src.c_str(), Dest.c_str()) == 0 ? 0 : errno;
			}
			if (renameat2(AT_FDCWD, Src.c_str(), AT_FDCWD, Dest.c_str(), RENAME_NOREPLACE) == 0)
			{
				return 0;
			}
			// These errors say that the flag is not supported; others, EEXIST among them, are the
			// real answer.
			if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
			{
				return errno;
			}
			// The file system cannot rename without replacing: a hard link fails on an existing Dest.
			if (link(Src.c_str(), Dest.c_str()) != 0)
			{
				return errno;
			}
			if (unlink(Src.c_str()) != 0)
			{
				// Takes the new name away again so that the file keeps just its old one; errno is
				// saved first because this unlink may change it.
				const int Error = errno;
				unlink(Dest.c_str());
				return Error;
			}
			return 0;
		}

		// Copies Src into a temporary file beside Dest, renames that into place and then removes
		// Src. Any failure before the rename leaves Dest and Src untouched.
		static int CopyAcrossVolumes(const std::string& Src, const std::string& Dest, const struct stat& SrcSt, bool bReplace)
		{
			const size_t Slash = Dest.rfind('/');
			// Sits in Dest's folder so that the final rename stays within one file system:
			// "/b/x.dat" gives "/b/.move-XXXXXX". mkostemp replaces the X characters in place, so
			// Temp then holds the real name.
			std::string Temp = (Slash == std::string::npos ? std::string() : Dest.substr(0, Slash + 1)) + ".move-XXXXXX";
			const int In = OpenNoInterrupt(Src.c_str(), O_RDONLY | O_CLOEXEC);
			if (In < 0)
			{
				return errno;
			}
			const int Out = mkostemp(Temp.data(), O_CLOEXEC);
			if (Out < 0)
			{
				const int Error = errno;
				close(In);
				return Error;
			}
			int Error = 0;
			std::vector<char> Block(1 << 16);
			for (;;)
			{
				const ssize_t Got = read(In, Block.data(), Block.size());
				if (Got < 0 && errno == EINTR)
				{
					continue;
				}
				if (Got <= 0)
				{
					Error = Got < 0 ? errno : 0;
					break;
				}
				for (ssize_t Done = 0; Done < Got && Error == 0;)
				{
					const ssize_t Put = write(Out, Block.data() + Done, static_cast<size_t>(Got - Done));
					if (Put < 0 && errno == EINTR)
					{
						continue;
					}
					Error = Put < 0 ? errno : Put == 0 ? ENOSPC : 0;
					Done += Put > 0 ? Put : 0;
				}
				if (Error != 0)
				{
					break;
				}
			}
			close(In);
			// mkostemp creates the file for its owner alone, so Src's permissions are copied. The
			// sync comes before the rename so that Dest is not replaced by data that has yet to
			// reach the disk.
			if (Error == 0 && (fchmod(Out, SrcSt.st_mode & 07777) != 0 || fsync(Out) != 0))
			{
				Error = errno;
			}
			if (close(Out) != 0 && Error == 0 && errno != EINTR)
			{
				Error = errno;
			}
			if (Error == 0)
			{
				Error = RenameFile(Temp, Dest, bReplace);
			}
			if (Error != 0)
			{
				unlink(Temp.c_str());
				return Error;
			}
			// Dest is complete; a Src that cannot be removed stays as a second copy.
			return unlink(Src.c_str()) == 0 ? 0 : errno;
		}
	};

	// Null means the disk manager. The pointer is not owned here, so an override must stay alive
	// for as long as callers may use it.
	std::atomic<IFileManager*> GOverride{nullptr};
}

IFileManager& IFileManager::Get()
{
	// The acquire pairs with the exchange in SetOverride, so a thread that sees a new manager also
	// sees what was written to it before it was set.
	IFileManager* Override = GOverride.load(std::memory_order_acquire);
	return Override ? *Override : GetDefault();
}

// Ignores the override, so an overriding manager can pass calls on to the disk without coming back
// to itself.
IFileManager& IFileManager::GetDefault()
{
	// Never destroyed: static destructors of other libraries may still touch files.
	static FDiskFileManager* Default = new FDiskFileManager;
	return *Default;
}

IFileManager* IFileManager::SetOverride(IFileManager* Manager)
{
	// Returns the previous override, null if there was none, so that the caller can put it back
	// later.
	return GOverride.exchange(Manager, std::memory_order_acq_rel);
}
