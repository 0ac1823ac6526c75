/*
 * Implements the scripted box. Each control transfer pops the next scripted answer, or takes an
 * automatic one, and records its setup and OUT data. An IN buffer is filled from the answer's
 * bytes or from an automatic reply built from the last framed OUT or the block data. All state
 * sits behind one mutex, so the test and the library's threads may call in at once.
 */
#include "scripted_device.h"

#include <algorithm>

#include "plugged.h"

namespace testing_support {

Answer Answer::reply(std::uint8_t family, std::uint8_t command, std::uint8_t status,
                     std::vector<std::uint8_t> data) {
    // Frames the reply as family, command and status, then the data: reply(1, 2, 0, {9}) gives 01
    // 02 00 09.
    std::vector<std::uint8_t> bytes{family, command, status};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Answer::data(std::move(bytes));
}

void ScriptedDevice::script(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    for (auto& answer : answers) script_.push_back(std::move(answer));
}

void ScriptedDevice::setFramedResponder(FramedResponder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void ScriptedDevice::setBlockData(std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    block_data_ = std::move(data);
}

std::vector<Transfer> ScriptedDevice::transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
}

void ScriptedDevice::forget() {
    std::lock_guard lock(mutex_);
    transfers_.clear();
}

std::vector<std::uint8_t> ScriptedDevice::automaticIn(std::uint8_t request, std::uint16_t length) const {
    if (request == wire::Framed) {
        if (responder_) return responder_(last_framed_request_, length);
        // Without a responder, the reply echoes the first two bytes of the last framed OUT and
        // zeros the rest, status included; a shorter request leaves the missing echoes zero.
        std::vector<std::uint8_t> reply(length, 0);
        for (std::size_t i = 0; i < 2 && i < reply.size() && i < last_framed_request_.size(); ++i)
            reply[i] = last_framed_request_[i];
        return reply;
    }
    // Block data is cut at `length` and a shorter block is padded with zeros: asking 3 bytes of
    // {7, 8} gives 07 08 00.
    std::vector<std::uint8_t> bytes(block_data_.begin(),
                                    block_data_.begin() + std::min<std::size_t>(block_data_.size(), length));
    bytes.resize(length, 0);
    return bytes;
}

bool ScriptedDevice::controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                                     std::uint32_t& moved) {
    std::lock_guard lock(mutex_);
    Transfer transfer;
    std::copy(setup, setup + 8, transfer.setup.begin());
    Answer answer;
    // An empty script gives a default Answer, which is automatic in every field.
    if (!script_.empty()) {
        answer = std::move(script_.front());
        script_.pop_front();
    }
    if (!transfer.in()) {
        if (length != 0) transfer.out.assign(data, data + length);
        if (transfer.request() == wire::Framed) last_framed_request_ = transfer.out;
        // moved is capped at length, so a scripted count cannot exceed the buffer.
        moved = std::min(answer.moved.value_or(length), length);
    } else {
        const std::vector<std::uint8_t> stage =
            answer.bytes ? *answer.bytes : automaticIn(transfer.request(), static_cast<std::uint16_t>(length));
        const auto available = static_cast<std::uint32_t>(std::min<std::size_t>(stage.size(), length));
        moved = std::min(answer.moved.value_or(available), length);
        // Exactly the bytes moved reach the host's buffer, nothing beyond.
        for (std::uint32_t i = 0; i < moved; ++i) data[i] = i < stage.size() ? stage[i] : 0;
    }
    transfers_.push_back(std::move(transfer));
    // A failing answer still records the transfer and reports its moved count.
    return !answer.fail;
}

ScriptedBox plugScriptedBox(const std::string& instance) {
    ScriptedBox box;
    box.device = std::make_shared<ScriptedDevice>();
    box.attachment = platform::DeviceTree::instance().plug(BoxGuid, stubBoxPath(instance), box.device);
    return box;
}

}  // namespace testing_support
