// Which groups of the side navigation are unfolded. Shared by every SideNav (sidebar and drawer)
// and kept for the life of the page; nothing is stored.
import { reactive, ref } from 'vue'

const athletesOpen = ref(false)
const gymOpen = ref(true)
const infoOpen = ref(false)
const openAthletes = reactive<Record<string, boolean>>({})

export function useNavGroups() {
  return { athletesOpen, gymOpen, infoOpen, openAthletes }
}
