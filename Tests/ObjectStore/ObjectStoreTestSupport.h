// The object store the tests talk to: the one scripts/object-store.sh started (its assignments in
// the environment). Without LOCALREPLAY_S3_ENDPOINT the tests that need it are skipped, saying so.
#pragma once

#include "ObjectStore/S3Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace ObjectStoreTest
{
inline std::string Endpoint()
{
	const char* Value = std::getenv("LOCALREPLAY_S3_ENDPOINT");
	return Value ? Value : "";
}

#define SKIP_WITHOUT_OBJECT_STORE()                                                                                                                   \
	do                                                                                                                                                \
	{                                                                                                                                                 \
		if (ObjectStoreTest::Endpoint().empty())                                                                                                      \
			GTEST_SKIP() << "no object store: LOCALREPLAY_S3_ENDPOINT is not set (start one with: eval \"$(scripts/object-store.sh start)\")"; \
	} while (0)

inline ObjectStore::FS3Options Options(bool bVirtualHost = false)
{
	ObjectStore::FS3Options Out;
	Out.Endpoint = Endpoint();
	Out.bVirtualHost = bVirtualHost;
	// Tests that reach a dead port should not wait long between tries.
	Out.BaseBackoffMs = 10;
	Out.MaxBackoffMs = 50;
	return Out;
}

inline std::string UniqueName(const char* Prefix)
{
	static std::atomic<int> Counter{0};
	static const uint32_t Seed = std::random_device{}();
	return std::string(Prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(Seed % 100000) + "-" + std::to_string(Counter.fetch_add(1));
}

// A bucket of its own for one test, emptied and removed at the end.
class FScopedBucket
{
public:
	explicit FScopedBucket(ObjectStore::FS3Client& InClient) : Client(InClient), Name(UniqueName("lrtest"))
	{
		const ObjectStore::FS3Response Made = Client.CreateBucket(Name);
		EXPECT_TRUE(Made.Ok()) << Made.Error;
	}
	~FScopedBucket()
	{
		ObjectStore::FS3Listing Listing;
		Client.ListObjects(Name, "", "", Listing);
		for (const ObjectStore::FS3Object& Object : Listing.Objects) Client.DeleteObject({Name, Object.Key});
		Client.DeleteBucket(Name);
	}
	const std::string& Get() const { return Name; }

private:
	ObjectStore::FS3Client& Client;
	std::string Name;
};

inline std::vector<uint8_t> RandomBytes(size_t Size, uint32_t Seed)
{
	std::mt19937 Random(Seed);
	std::vector<uint8_t> Out(Size);
	for (uint8_t& Byte : Out) Byte = static_cast<uint8_t>(Random());
	return Out;
}

// A folder of its own, removed at the end.
class FScopedFolder
{
public:
	FScopedFolder() : Path(std::filesystem::temp_directory_path() / UniqueName("lrtest-folder")) { std::filesystem::create_directories(Path); }
	~FScopedFolder()
	{
		std::error_code Ignored;
		std::filesystem::remove_all(Path, Ignored);
	}
	std::string File(const std::string& Name, const std::vector<uint8_t>& Bytes) const
	{
		const std::string FilePath = (Path / Name).string();
		std::ofstream(FilePath, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
		return FilePath;
	}
	std::filesystem::path Path;
};
} // namespace ObjectStoreTest
