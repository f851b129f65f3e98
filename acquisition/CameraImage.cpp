/*
 * Anchors the image class's virtual destructor in one translation unit.
 */
#include "acquisition/CameraImage.h"

CameraImage::~CameraImage() = default;
