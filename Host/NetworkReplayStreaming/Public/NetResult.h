// Network results: an error code of some reflected enumeration, the enumeration's name and a
// context text. TNetResult<T> is the typed form a module builds; FNetResultError is the
// type-erased form a streamer keeps as its last error, so the host can read errors of any
// module's enumeration. Plain values: safe to copy and move between threads.
#pragma once

#include "CoreMinimal.h"

#include <type_traits>
#include <utility>

namespace Vyr::Net
{
	template <typename T>
	class TNetResult
	{
		static_assert(std::is_enum_v<T>, "TNetResult carries a code of an enumeration");

	public:
		TNetResult() = default;

		explicit TNetResult(T InCode, FString InEnumName = FString(), FString InErrorContext = FString())
			: Code(InCode)
			, EnumName(std::move(InEnumName))
			, ErrorContext(std::move(InErrorContext))
		{
		}

		T GetCode() const { return Code; }
		// Name of the reflected enumeration the code belongs to, e.g. "ELocalFileReplayResult".
		const FString& GetEnumName() const { return EnumName; }
		const FString& GetErrorContext() const { return ErrorContext; }

	private:
		T Code{};
		FString EnumName;
		FString ErrorContext;
	};

	struct FNetResultError
	{
		int32 Code = 0;
		FString EnumName;
		FString ErrorContext;

		FNetResultError() = default;

		FNetResultError(int32 InCode, FString InEnumName, FString InErrorContext)
			: Code(InCode)
			, EnumName(std::move(InEnumName))
			, ErrorContext(std::move(InErrorContext))
		{
		}

		// Implicit on purpose: a streamer hands its typed result (also an rvalue) straight to
		// SetExtendedError.
		template <typename T>
		FNetResultError(const TNetResult<T>& Result)
			: Code(static_cast<int32>(Result.GetCode()))
			, EnumName(Result.GetEnumName())
			, ErrorContext(Result.GetErrorContext())
		{
		}

		int32 GetCode() const { return Code; }
		const FString& GetEnumName() const { return EnumName; }
		const FString& GetErrorContext() const { return ErrorContext; }

		// The code read back as the enumeration the caller knows it belongs to (see GetEnumName).
		template <typename T>
		T GetCodeAs() const
		{
			static_assert(std::is_enum_v<T>);
			return static_cast<T>(Code);
		}

		bool operator==(const FNetResultError& Other) const
		{
			return Code == Other.Code && EnumName == Other.EnumName && ErrorContext == Other.ErrorContext;
		}
	};
}
