#include "store/StoreLocations.h"

#include "HAL/FileManager.h"
#include "LocalFileReplayNames.h"
#include "ObjectStore/S3FileManager.h"
#include "ObjectStore/S3Transfer.h"
#include "host/ToolHost.h"
#include "output/ToolOutput.h"

#include <cstdlib>
#include <map>
#include <memory>

namespace LocalReplayTool::StoreLocations
{
	using namespace ObjectStore;

	namespace
	{
		// A path no disk folder has, under which each bucket is mounted.
		constexpr const char* MountRoot = "/.localreplay-s3";

		struct FSettings
		{
			std::string Endpoint;
			std::string CredentialsFile;
			bool bVirtualHost = false;
		};

		// The mounted buckets, each installed over the manager before it; removed in reverse when
		// the process ends.
		struct FMounts
		{
			std::map<std::string, std::unique_ptr<FS3ReadOnlyFileManager>> ByBucket;
			std::vector<IFileManager*> Previous;

			// Runs before the members are destroyed, so every override is undone while the
			// managers in ByBucket still exist. Reverse order matters because each saved pointer
			// may be the manager of a bucket mounted earlier.
			~FMounts()
			{
				for (auto It = Previous.rbegin(); It != Previous.rend(); ++It)
				{
					IFileManager::SetOverride(*It);
				}
			}
		};

		FSettings& Settings()
		{
			static FSettings Value;
			return Value;
		}

		FMounts& Mounts()
		{
			static FMounts Value;
			return Value;
		}
	}

	bool IsStoreUrl(const std::string& Argument)
	{
		// Searching backwards from position 0 can match only at the start, which makes this a
		// case-sensitive prefix test.
		return Argument.rfind("s3://", 0) == 0;
	}

	void Configure(const FGlobalOptions& Global)
	{
		Settings() = {Global.StoreEndpoint, Global.StoreCredentialsFile, Global.bStoreVirtualHost};
	}

	bool GetClientSettings(FS3Options& OutOptions, FS3Credentials& OutCredentials, std::string& OutError, bool& bOutUsage)
	{
		bOutUsage = false;
		OutOptions = FS3Options();
		OutOptions.Endpoint = Settings().Endpoint;
		// The command line wins; the environment is read only when it gave no endpoint.
		if (OutOptions.Endpoint.empty())
		{
			const char* FromEnvironment = std::getenv("LOCALREPLAY_S3_ENDPOINT");
			OutOptions.Endpoint = FromEnvironment ? FromEnvironment : "";
		}
		if (OutOptions.Endpoint.empty())
		{
			bOutUsage = true;
			OutError = "no object store given: use --endpoint URL or set LOCALREPLAY_S3_ENDPOINT (for example http://localhost:8080)";
			return false;
		}
		if (OutOptions.Endpoint.rfind("http://", 0) != 0 && OutOptions.Endpoint.rfind("https://", 0) != 0)
		{
			bOutUsage = true;
			OutError = "invalid object store endpoint '" + OutOptions.Endpoint + "': it must start with http:// or https://";
			return false;
		}
		OutOptions.bVirtualHost = Settings().bVirtualHost;
		// A named credentials file is final: if it fails to load, the environment is not tried.
		if (!Settings().CredentialsFile.empty())
		{
			return FS3Credentials::FromFile(Settings().CredentialsFile, OutCredentials, OutError);
		}
		OutCredentials = FS3Credentials::FromEnvironment();
		if (!OutCredentials.IsComplete())
		{
			OutError = "no object store credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (and AWS_REGION), or give --credentials FILE (mode 0600)";
			return false;
		}
		return true;
	}

	bool MountPath(const std::string& Url, bool bReplay, std::string& OutPath, std::string& OutError, bool& bOutUsage)
	{
		std::string Bucket;
		std::string Key;
		// Errors in the URL itself are usage errors; GetClientSettings resets the flag for what
		// follows.
		bOutUsage = true;
		if (!ParseS3Url(Url, Bucket, Key) || Bucket.find('/') != std::string::npos)
		{
			OutError = "'" + Url + "' is not an object store location: use s3://BUCKET/PREFIX or s3://BUCKET/PREFIX/NAME";
			return false;
		}
		if (bReplay && (Key.empty() || Key.back() == '/'))
		{
			OutError = "'" + Url + "' names no replay: use s3://BUCKET/PREFIX/NAME";
			return false;
		}
		FS3Options Options;
		FS3Credentials Credentials;
		if (!GetClientSettings(Options, Credentials, OutError, bOutUsage))
		{
			return false;
		}
		const std::string Mount = std::string(MountRoot) + "/" + Bucket;
		FMounts& All = Mounts();
		// A bucket is mounted once and keeps the options and credentials of its first use.
		if (All.ByBucket.find(Bucket) == All.ByBucket.end())
		{
			auto Manager = std::make_unique<FS3ReadOnlyFileManager>(Options, Credentials, Bucket, "", FString::FromUtf8(Mount), FS3FileManagerSettings(), IFileManager::Get());
			All.Previous.push_back(IFileManager::SetOverride(Manager.get()));
			All.ByBucket.emplace(Bucket, std::move(Manager));
			// Messages name the object as the user did, not the path it is read at.
			ShowPathsAs(Mount, "s3://" + Bucket);
		}
		const std::string Extension = LocalFileReplayNames::GetReplayExtension().ToUtf8();
		if (bReplay)
		{
			// The strict size test keeps the subtraction from wrapping around on short keys.
			const bool bHasExtension = Key.size() > Extension.size() && Key.compare(Key.size() - Extension.size(), Extension.size(), Extension) == 0;
			OutPath = Mount + "/" + Key + (bHasExtension ? "" : Extension);
		}
		else
		{
			while (!Key.empty() && Key.back() == '/') Key.pop_back();
			// Trailing slashes were stripped, so "a/b//" ends as Mount/a/b/, and an empty key
			// gives Mount/ without a doubled separator.
			OutPath = Mount + "/" + Key + (Key.empty() ? "" : "/");
		}
		return true;
	}

	std::string LastStoreError()
	{
		// Buckets are asked in name order, and the first one holding an error answers.
		for (const auto& [Bucket, Manager] : Mounts().ByBucket)
		{
			if (std::string Error = Manager->LastError(); !Error.empty())
			{
				return Error;
			}
		}
		return std::string();
	}
}
