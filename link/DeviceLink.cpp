#include "DeviceLink.h"

namespace polvek {

std::uint8_t FrameChecksum(const std::uint8_t *frame)
{
    std::uint8_t sum = 0;
    for (int i = 1; i <= 8; ++i)
        sum = std::uint8_t(sum + frame[i]);
    return sum;
}

bool DeviceLink::SendFrame()
{
    RequestFrame[0] = Frame::Start;
    RequestFrame[Frame::Checksum] = FrameChecksum(RequestFrame.data());
    RequestFrame[Frame::Stop] = Frame::End;
    if (!port_.PortOpen())
        return false;
    SerialLine &line = port_.line();
    line.discardInput();
    return line.write(RequestFrame.data(), Frame::RequestSize);
}

bool DeviceLink::ReadReply()
{
    BytesRead = port_.PortOpen() ? port_.line().read(ReplyBuffer.data(), Frame::ReplySize) : 0;
    if (ReplyComplete()) {
        LastReply = ReplyBuffer;
        if (onCompleteReply)
            onCompleteReply();
    }
    return port_.PortOpen() && !port_.line().lost();
}

void DeviceLink::EncodeValue(double x)
{
    const MantissaExp v = EncodeMantissa(x);
    SetWordA(std::uint32_t(v.m));
    SetWordB(v.e);
}

} // namespace polvek
