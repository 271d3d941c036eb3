// Stored plan layers the editor tests open.
#pragma once

namespace bc::test::plans {

// Carries canvas size and calibration beside its objects. The implant holds an extra vendorRef
// key, and the fragment, a 100 by 100 square, has no dx, dy, rot or pivot, so a reader has to cope
// without them.
inline const char *kStoredLayer = R"({"version":2,"w":800,"h":600,"calib":{"k":1},"objects":[
            {"id":"o1","type":"implant","kind":"spinalCage","x":100,"y":100,"len":80,"w":3,"color":"#fff","rot":0,"vendorRef":"x"},
            {"id":"o2","type":"fragment","name":"Fragment 1","pts":[[10,10],[110,10],[110,110],[10,110]],"color":"#22d3ee"}]})";

// Both fragments share the same points, so with zero offset and rotation they lie exactly on top
// of each other. The names skip from 1 to 4, and the pivot is not the mean of the points, about
// (33.3, 16.7).
inline const char *kTwoFragments = R"({"version":2,"objects":[
            {"id":"a","type":"fragment","name":"Fragment 1","pts":[[0,0],[50,0],[50,50]],"color":"#22d3ee","dx":0,"dy":0,"rot":0,"pivot":[30,20]},
            {"id":"b","type":"fragment","name":"Fragment 4","pts":[[0,0],[50,0],[50,50]],"color":"#22c55e","dx":0,"dy":0,"rot":0,"pivot":[30,20]}]})";

// One object of each type: fragment, line, text and implant. The fragment's move and turn are
// stored apart from its pts.
inline const char *kScreenLayer = R"({"version":2,"objects":[
                    {"id":"f","type":"fragment","name":"Fragment 1","pts":[[500,300],[700,320],[680,520],[480,480]],"color":"#22d3ee","dx":90,"dy":-40,"rot":12,"pivot":[590,400]},
                    {"id":"l","type":"line","x1":200,"y1":700,"x2":420,"y2":560,"w":5,"arrow":true,"color":"#facc15"},
                    {"id":"t","type":"text","x":300,"y":160,"text":"Reduce","size":48,"rot":0,"color":"#ffffff"},
                    {"id":"s","type":"implant","kind":"plateLocking","x":900,"y":450,"len":320,"w":4,"rot":-8,"color":"#22c55e"}]})";

inline const char *kOneLabel = R"({"version":2,"objects":[
    {"id":"t","type":"text","x":400,"y":300,"text":"Reduce","size":40,"rot":0,"color":"#ffffff"}]})";

} // namespace bc::test::plans
