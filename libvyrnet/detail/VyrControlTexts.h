#pragma once

#include <string_view>

namespace libvyrnet {

// The transport's own metadata texts, exactly as they travel. The whole texts are compared by
// ordinal equality; the three openings recognise texts that are then read as XML. The tally texts
// carry two equals signs after Program on purpose: they are fixed strings, never parsed.
struct VyrControlTexts {
    static constexpr std::string_view SubscribeVideo = R"(<VyrSubscribe Video="true" />)";
    static constexpr std::string_view SubscribeAudio = R"(<VyrSubscribe Audio="true" />)";
    static constexpr std::string_view SubscribeMetadata = R"(<VyrSubscribe Metadata="true" />)";
    static constexpr std::string_view TallyPreviewProgram = R"(<VyrTally Preview="true" Program=="true" />)";
    static constexpr std::string_view TallyProgram = R"(<VyrTally Preview="false" Program=="true" />)";
    static constexpr std::string_view TallyPreview = R"(<VyrTally Preview="true" Program=="false" />)";
    static constexpr std::string_view TallyNone = R"(<VyrTally Preview="false" Program=="false" />)";
    static constexpr std::string_view PreviewOn = R"(<VyrSettings Preview="true" />)";
    static constexpr std::string_view PreviewOff = R"(<VyrSettings Preview="false" />)";
    // The word Default is replaced by the name of the suggested quality when that is not Default.
    static constexpr std::string_view QualityRequest = R"(<VyrSettings Quality="Default" />)";
    static constexpr std::string_view QualityOpening = "<VyrSettings Quality=";
    static constexpr std::string_view SenderInfoOpening = "<VyrInfo";
    static constexpr std::string_view RedirectOpening = "<VyrRedirect";
};

} // namespace libvyrnet
