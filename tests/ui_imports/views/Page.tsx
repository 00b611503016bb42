import { Card } from "../components/Card";
import styles from "./page.css?inline";
export type Context = { name: string };
export const Page = Card;
