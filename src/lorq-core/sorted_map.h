// Placing keys in ordered maps whose keys mostly arrive in ascending order, as ids do.
#pragma once

namespace lorq {

// Where `key` belongs in `map`: the position of an equal key when there is one, else the hint
// for inserting it. A key above every other one goes at the end, found without a search.
template <class Map>
auto insertion_point(Map& map, const typename Map::key_type& key) -> typename Map::iterator {
  if (map.empty() || map.rbegin()->first < key) return map.end();
  return map.lower_bound(key);
}

}  // namespace lorq
